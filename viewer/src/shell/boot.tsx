// Start-up, in order, when the main script loads.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { LanguageProvider } from "../i18n";
import { consumeJoinLink } from "../mesh/identity";
import { captureLookupParams } from "../lookup/lookupParams";
import { TaskProvider } from "../tasks/TaskProvider";
import { App } from "./App";
import { installNotices } from "./notices";
import { deleteApiCache, removeLegacyStorageKeys, startPlatformTasks } from "./startup";

export function boot(): Root | null {
  // A discharge link's credential leaves the address bar before anything is fetched.
  captureLookupParams();
  document.documentElement.dataset.product = "fieldkit";
  installNotices();
  void deleteApiCache();
  consumeJoinLink(window.location.search);
  removeLegacyStorageKeys();
  const element = document.getElementById("root");
  let root: Root | null = null;
  if (element) {
    root = createRoot(element);
    root.render(
      <StrictMode>
        <TaskProvider>
          <LanguageProvider>
            <App />
          </LanguageProvider>
        </TaskProvider>
      </StrictMode>,
    );
  }
  startPlatformTasks();
  return root;
}
