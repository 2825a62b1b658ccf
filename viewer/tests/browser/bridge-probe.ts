// Loaded into a page served by the conductor so that a test can call the bridge as a screen
// does. The test serves it from the page's own origin (Playwright route), so the page's policy
// admits it like the application's own script.
import * as bridge from "../../src/bridge";
import * as identity from "../../src/mesh/identity";
import * as inference from "../../src/llm/inference";
import * as thoughts from "../../src/llm/thoughts";
import * as voiceNote from "../../src/llm/voiceNote";
import * as wav from "../../src/llm/wav";
import { LiveSession } from "../../src/translator/liveSession";

(window as unknown as { kivoProbe: unknown }).kivoProbe = { ...bridge, identity, llm: { ...inference, ...thoughts, ...voiceNote, ...wav }, translator: { LiveSession } };
