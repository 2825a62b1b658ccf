// Stand-in for the web front end: shows the start-up status that the desktop bridge answers.
const shell = window.__KIVO__;
const statusBox = document.getElementById("status");

function show(status) {
  document.getElementById("phase").textContent = status.phase;
  document.getElementById("detail").textContent = status.detail;
  document.getElementById("sequence").textContent = String(status.sequence);
  statusBox.classList.remove("error");
  statusBox.textContent = JSON.stringify(status, null, 2);
}

let last = "";
async function poll() {
  try {
    const status = await shell.invoke("startup_status", {});
    const text = JSON.stringify(status);
    if (text !== last) {
      last = text;
      console.info("[KIVO] startup_status " + text);
    }
    show(status);
  } catch (error) {
    statusBox.classList.add("error");
    statusBox.textContent = String(error);
    console.error("[KIVO] startup_status failed: " + JSON.stringify(error));
  }
}

if (!shell) {
  statusBox.textContent = "Not running in the desktop window.";
} else {
  shell.invoke("plugin:window|set_title", { title: "KIVO Fieldkit" }).catch((error) => {
    console.warn("[KIVO] window title not set: " + JSON.stringify(error));
  });
  poll();
  setInterval(poll, 1500);
}
