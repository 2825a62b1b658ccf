// The root: chooses the patient portal, the family lookup, the loading screen, the setup
// screen or the main application, on every render, first match wins.
import { lazy, Suspense, useEffect, useState } from "react";
import { subscribe } from "../events";
import { FamilyLookupPage } from "../lookup/FamilyLookupPage";
import { hasMeshIdentity, KEYS } from "../mesh/identity";
import { NetworkPanel } from "../mesh/NetworkPanel";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import { LoadingScreen } from "../settings/LoadingScreen";
import { readStored } from "../storage";
import { LowPowerProvider } from "./lowPower";
import { MainApp } from "./MainApp";
import { useReadiness } from "./readiness";

export type RootState = "loading" | "ready" | "setup";

export const IDENTITY_CHECK_MS = 400;

const LazyPatientPortal = lazy(() => import("../portal/PatientPortal"));
function PatientPortal() {
  return (
    <Suspense fallback={<main className="patient-portal" />}>
      <LazyPatientPortal />
    </Suspense>
  );
}

function currentPath(): string {
  const path = window.location.pathname;
  return path.length > 1 ? path.replace(/\/+$/, "") : path;
}

export function App() {
  const [state, setState] = useState<RootState>("loading");
  const health = useReadiness();

  useEffect(() => {
    // The first screen is decided after 400 ms whether or not the backend has answered.
    const timer = setTimeout(() => setState(hasMeshIdentity() ? "ready" : "setup"), IDENTITY_CHECK_MS);
    const stopActivated = subscribe("kivo-mesh-activated", () => {
      if (hasMeshIdentity()) setState("ready");
    });
    const stopDisconnected = subscribe("kivo-mesh-disconnected", () => setState("setup"));
    return () => {
      clearTimeout(timer);
      stopActivated();
      stopDisconnected();
    };
  }, []);

  const path = currentPath();
  if (path === "/patient" || readStored("local", KEYS.role) === "patient") return <PatientPortal />;
  if (path === "/lookup") return <FamilyLookupPage />;
  if (state === "loading") return <LoadingScreen health={health} />;
  return (
    <OnboardingWizard>
      {state === "setup" ? (
        <div className="setup-screen">
          <NetworkPanel variant="full" />
        </div>
      ) : (
        <LowPowerProvider>
          <MainApp inferenceReady={health?.llm_ready === true} inferenceInstalled={health === null || (health.llm_model ?? null) !== null} />
        </LowPowerProvider>
      )}
    </OnboardingWizard>
  );
}
