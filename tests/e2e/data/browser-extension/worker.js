// Sends the extension's requests through the native-messaging host once, and logs each
// answer on one line that the test reads from the browser's log.
const HOST = "com.ostrun.tovrel";

function ask(request) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, request, (answer) => {
      const failure = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      resolve(failure === null ? answer : { native_error: failure });
    });
  });
}

(async () => {
  for (const cmd of ["status", "bypass_status"]) {
    const answer = await ask({ v: 1, cmd });
    console.log("tovrel-test-answer " + cmd + " " + JSON.stringify(answer));
  }
  console.log("tovrel-test-done");
})();
