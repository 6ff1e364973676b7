// What the end-to-end tests read: whether eval ran, which policy violations the page saw, and
// the answer of a first call made as soon as the module runs.
const demo = { evalRan: null, violations: [], firstReply: null, firstError: null, window: null };
window.demo = demo;
document.addEventListener("securitypolicyviolation", (e) => demo.violations.push(e.violatedDirective));

try {
  // eslint-disable-next-line no-eval
  eval("1 + 1");
  demo.evalRan = true;
} catch (e) {
  demo.evalRan = false;
}

window.__KV__.invoke("echo", { hello: "world" }).then(
  (reply) => {
    demo.firstReply = reply;
    document.getElementById("status").textContent = "ready";
  },
  (error) => {
    demo.firstError = error;
  }
);

window.__KV__.invoke("whoami").then((label) => {
  demo.window = label;
});
