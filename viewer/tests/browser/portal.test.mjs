// The patient portal and the family lookup in a browser against the real conductor: a patient
// device admitted through its own link, a responder claiming its request through the hub, the
// public search with its rate limit, and a discharge link from start to purge.
import { beforeAll, describe, expect, it } from "vitest";
import { waitFor } from "../support/processes.mjs";
import { HTTPS_ORIGIN, recordRequests } from "./harness.mjs";
import { conductorAndBrowser } from "./suite.mjs";

const ROSA = "PAT-20261220-000000001-aaa";
const HIDDEN = "PAT-20261220-000000002-bbb";

const patient = (id, name, wardId, publicOptIn) => ({
  id,
  name,
  age: 40,
  sex: "F",
  wardId,
  roomNumber: "R2",
  status: "active",
  admittedAt: "2026-12-20T00:00:00.000Z",
  publicOptIn,
});

describe("the patient portal and the family lookup in a browser", () => {
  let conductor;
  let browser;
  let wardId;

  conductorAndBrowser((started) => ({ conductor, browser } = started));

  beforeAll(async () => {
    [{ id: wardId }] = await conductor.command("list_wards");
    await conductor.command("create_patient", { record: patient(ROSA, "Rosana Lima", wardId, true) });
    await conductor.command("create_patient", { record: patient(HIDDEN, "Rosalind Kay", wardId, false) });
  });

  async function device() {
    const context = await browser.newContext({ serviceWorkers: "block", acceptDownloads: true });
    const page = await context.newPage();
    return { context, page, requests: recordRequests(page) };
  }

  it("calls for urgent help from a patient device and follows a responder's claim", async () => {
    const { context, page, requests } = await device();
    const link = (await conductor.command("patient_device_qr", { patientId: ROSA })).app_url;
    await page.goto(link);
    await page.waitForSelector('.portal-connection:has-text("● CONNECTED")');
    expect(await page.textContent(".portal-who")).toContain("Rosana Lima");
    await page.click('button:has-text("Urgent help")');
    expect(await page.$eval(".portal-call", (b) => getComputedStyle(b).backgroundColor)).toBe("rgb(231, 76, 60)");
    await page.click(".portal-call");
    await page.waitForSelector('.portal-headline:has-text("Your request was sent.")');
    const post = requests.find((r) => r.method === "POST" && r.path === "/api/patient/tasks");
    const body = JSON.parse(post.body);
    expect(Object.keys(body)).toEqual(["request_id", "assistance_type"]);
    expect(body.request_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(body.assistance_type).toBe("urgent");
    const tasks = await conductor.command("list_tasks");
    const mine = tasks.filter((t) => t.patient_id === ROSA);
    expect(mine.map((t) => [t.priority, t.status])).toEqual([["urgent", "open"]]);

    const responder = await device();
    await responder.page.goto(await conductor.joinLink({ name: "Bea", role: "medic" }));
    await responder.page.waitForSelector(".topbar");
    const claimed = await responder.page.evaluate(async (id) => {
      const token = sessionStorage.getItem("kivo-field-session-token");
      const answer = await fetch("/api/tasks/" + id + "/claim", { method: "POST", headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" }, body: "{}" });
      return answer.status;
    }, mine[0].id);
    expect(claimed).toBe(200);
    await page.waitForSelector('.portal-headline:has-text("Bea is responding.")');
    expect(await page.$("text=Cancel request")).not.toBeNull();
    await responder.context.close();
    await context.close();
  });

  it("searches after the typing stops, finds only consenting patients and shows the rate limit", async () => {
    const { context, page, requests } = await device();
    await page.goto(`${HTTPS_ORIGIN}/lookup`);
    await page.waitForSelector(".family-lookup input");
    await page.type(".family-lookup input", "R");
    await page.waitForTimeout(500);
    await page.type(".family-lookup input", "osa", { delay: 40 });
    await page.waitForSelector(".lookup-card");
    const searches = () => requests.filter((r) => r.path === "/api/public/patients");
    expect(searches().map((r) => r.search)).toEqual(["?name=Rosa"]);
    expect(await page.$$eval(".lookup-card strong", (n) => n.map((e) => e.textContent))).toEqual(["Rosana Lima"]);
    expect(await page.textContent(".lookup-card")).toBe(`👤Rosana LimaWard ${wardId}Bed R2`);
    expect(await page.$("text=Failed to load patients")).toBeNull();

    // 19 more searches fill the minute; the 21st is refused
    await page.evaluate(async () => {
      for (let i = 0; i < 19; i++) await fetch("/api/public/patients?name=zz");
    });
    await page.fill(".family-lookup input", "Rosan");
    await page.waitForSelector('.lookup-error:has-text("Failed to load patients")');
    await context.close();
  });

  it("opens a discharge link, keeps its credential off the address bar and saves both records", async () => {
    const { context, page, requests } = await device();
    const { url } = await conductor.command("discharge_qr", { patientId: ROSA, lang: "en" });
    const credential = new URL(url).searchParams.get("handoff");
    const logged = [];
    page.on("console", (message) => logged.push(message.text()));
    await page.goto(url);
    await page.waitForSelector("iframe.lookup-record");
    expect(new URL(page.url()).pathname + new URL(page.url()).search).toBe("/lookup");
    expect(await page.$eval("iframe.lookup-record", (f) => f.getAttribute("sandbox"))).toBe("");
    const exported = requests.find((r) => r.path === `/api/public/handoff/${ROSA}/export`);
    expect(exported.headers.referer ?? "").not.toContain("handoff=");
    const save = async (label) => {
      const [download] = await Promise.all([page.waitForEvent("download"), page.click(`button:has-text("${label}")`)]);
      return download.suggestedFilename();
    };
    await page.waitForSelector('button:has-text("Download C-CDA for Hospital EHR")');
    expect(await save("Download My Record")).toBe(`medical-record-${ROSA}.html`);
    expect(await save("Download C-CDA for Hospital EHR")).toBe(`patient-${ROSA}-CCDA.xml`);
    expect(credential.length).toBeGreaterThan(10);
    expect(logged.filter((line) => line.includes(credential))).toEqual([]);

    await page.goto(`${HTTPS_ORIGIN}/lookup?id=${ROSA}`);
    await page.waitForSelector(".lookup-error");
    expect(await page.textContent(".lookup-error")).toBe("This discharge link is missing its secure handoff credential.");

    await conductor.command("delete_patient", { patientId: ROSA });
    await page.goto(url);
    await page.waitForSelector(".lookup-error");
    expect(await page.textContent(".lookup-error")).toBe("Patient not found");
    await context.close();
  });

  it("ignores a lang that is not an interface code", async () => {
    const { context, page, requests } = await device();
    await page.goto(`${HTTPS_ORIGIN}/lookup?lang=../x`);
    await page.waitForSelector(".family-lookup input");
    await waitFor("the dictionary", () => requests.some((r) => r.path.startsWith("/locales/")));
    const files = requests.map((r) => r.path).filter((p) => p.startsWith("/locales/") || p.startsWith("/logos/") || p.endsWith("/x.json") || p.endsWith("x.png"));
    expect(files.every((p) => p === "/locales/en.json"), files.join()).toBe(true);
    expect(await page.$eval(".lookup-language", (s) => s.value)).toBe("en");
    await context.close();
  });
});
