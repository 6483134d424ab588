// Firefox lets no test harness run script in an add-on's own context, so this page asks the
// harness's loopback server for its steps: each POST carries the answer to the last step and is
// answered with the next one, or with "idle" when the harness has none yet. The steps are the
// functions of native.js, which the harness copies in beside this file with harness.json.
const STEPS = ["openPort", "portRequest", "portState", "closePort", "sendOnce"];

async function perform(step) {
  try {
    if (!STEPS.includes(step.op)) throw new Error(`no step ${step.op}`);
    return { id: step.id, value: await globalThis[step.op](...step.args) };
  } catch (error) {
    return { id: step.id, thrown: String(error?.message ?? error) };
  }
}

async function serve() {
  const settings = await (await fetch(chrome.runtime.getURL("harness.json"))).json();
  let answer = { ready: true };
  for (;;) {
    const response = await fetch(settings.steps, { method: "POST", body: JSON.stringify(answer) });
    const step = await response.json();
    answer = step.op === "idle" ? { idle: true } : await perform(step);
  }
}

serve();
