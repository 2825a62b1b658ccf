// Loaded into a page served by the conductor so that a test can call the bridge as a screen
// does. The test serves it from the page's own origin (Playwright route), so the page's policy
// admits it like the application's own script.
import * as bridge from "../../src/bridge";
import * as identity from "../../src/mesh/identity";

(window as unknown as { kivoProbe: unknown }).kivoProbe = { ...bridge, identity };
