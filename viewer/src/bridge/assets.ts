// The front end's own static files (/locales/, /data/, /audio/, /logos/, "/brand-logo.png").
//
// A browser fetches them from the conductor. The desktop window loads them from the program's
// embedded table through its custom scheme, which its engine serves to XMLHttpRequest but
// refuses to fetch(); there the same request goes through XMLHttpRequest and comes back as a
// Response, so callers read both paths alike.
import { isNative } from "./transport";

const NULL_BODY = new Set([101, 204, 205, 304]);

function viaXhr(path: string): Promise<Response> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("GET", path);
    request.responseType = "arraybuffer";
    request.onload = () => {
      const status = request.status;
      if (status < 200 || status > 599) {
        reject(new TypeError("Failed to load " + path));
        return;
      }
      const headers = new Headers();
      const type = request.getResponseHeader("Content-Type");
      if (type) headers.set("Content-Type", type);
      const body = NULL_BODY.has(status) ? null : (request.response as ArrayBuffer | null);
      resolve(new Response(body, { status, statusText: request.statusText, headers }));
    };
    request.onerror = () => reject(new TypeError("Failed to load " + path));
    request.onabort = () => reject(new TypeError("Loading " + path + " was aborted"));
    request.send();
  });
}

/** GET of one of the front end's own files; `bypassCache` skips the browser's HTTP cache. */
export function fetchAsset(path: string, options: { bypassCache?: boolean } = {}): Promise<Response> {
  if (isNative) return viaXhr(path);
  return options.bypassCache ? fetch(path, { cache: "no-store" }) : fetch(path);
}
