// Messages that screens raise with window.alert, shown inside the page instead of a native
// message box. A native box is modal: in the conductor's window it held the whole interface
// until someone clicked it, so an alert raised while nobody was looking (a call that failed to
// start) froze triage for every screen. A notice here blocks nothing, stacks with the others
// and closes on its button or on Escape.

const HOST_ID = "kivo-notices";
export const NOTICE_LIMIT = 5;

function host(): HTMLElement {
  let element = document.getElementById(HOST_ID);
  if (!element) {
    element = document.createElement("div");
    element.id = HOST_ID;
    element.className = "kivo-notices";
    document.body.appendChild(element);
  }
  return element;
}

/** Shows `text` as a notice at the top of the page; returns the notice's element. */
export function showNotice(text: string): HTMLElement {
  const notices = host();
  const notice = document.createElement("div");
  notice.className = "kivo-notice";
  notice.setAttribute("role", "alert");
  const body = document.createElement("div");
  body.className = "kivo-notice-text";
  // textContent only: a notice may quote a backend error or a peer's name
  body.textContent = text;
  const close = document.createElement("button");
  close.type = "button";
  close.className = "kivo-notice-close";
  close.textContent = "OK";
  close.addEventListener("click", () => notice.remove());
  notice.addEventListener("keydown", (event) => {
    if (event.key === "Escape") notice.remove();
  });
  notice.append(body, close);
  notices.appendChild(notice);
  // the oldest give way, so a burst of failures cannot fill the screen
  while (notices.children.length > NOTICE_LIMIT) notices.firstElementChild?.remove();
  return notice;
}

/** Routes window.alert to in-page notices for the life of the page. */
export function installNotices(): void {
  window.alert = (message?: unknown) => {
    showNotice(message === undefined ? "" : String(message));
  };
}
