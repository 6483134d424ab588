// The test harnesses call these: Chromium's through the DevTools protocol (Runtime.evaluate on
// this service worker), Firefox's through the steps of firefox_addon/steps.js, which runs beside
// this file. Both browsers serve the chrome namespace. Every call settles: a browser can drop a
// reply without a word, so a missing reply must end as a time-out and not as a wait for ever.
const HOST = "com.tarnwick.nmh";

function withTimeout(promise, ms) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ timeout: ms }), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

let port = null;
let waiting = [];  // resolvers of the port's outstanding requests, oldest first
let disconnectError = null;
let unexpected = [];  // replies that arrived with no request waiting

globalThis.openPort = () => {
  port = chrome.runtime.connectNative(HOST);
  waiting = [];
  disconnectError = null;
  unexpected = [];
  port.onMessage.addListener((message) => {
    const resolve = waiting.shift();
    if (resolve) resolve({ reply: message });
    else unexpected.push(message);
  });
  port.onDisconnect.addListener((closed) => {
    // Firefox puts the reason on the port, Chromium in lastError.
    disconnectError = closed.error?.message ?? chrome.runtime.lastError?.message ?? "disconnected";
    port = null;
    for (const resolve of waiting.splice(0)) resolve({ disconnected: disconnectError });
  });
  return true;
};

// One request on the open port: {reply}, {disconnected: message} or {timeout: ms}.
globalThis.portRequest = (message, ms) => {
  if (!port) return { disconnected: disconnectError ?? "no port" };
  let resolve;
  const answer = new Promise((r) => { resolve = r; });
  waiting.push(resolve);
  port.postMessage(message);
  // A timed-out resolver stays queued, so that a late reply is not taken for the answer to the
  // next request.
  return withTimeout(answer, ms);
};

// What the port has seen besides the answers to its requests.
globalThis.portState = () => ({ open: port !== null, disconnectError, unexpected });

globalThis.closePort = () => {
  if (port) port.disconnect();
  port = null;
  return true;
};

// One host per message: {reply}, {error: message} or {timeout: ms}.
globalThis.sendOnce = (message, ms) =>
  withTimeout(
    chrome.runtime.sendNativeMessage(HOST, message).then(
      (reply) => ({ reply }),
      (error) => ({ error: String(error?.message ?? error) })),
    ms);
