// A stand-in page: asks the back end whether this is a developer build and
// lists the events it receives. It reports both back as events of its own
// ("page://is-dev", "page://event") so the desktop tests can see the page work.
"use strict";

const app = window.__ZARVO__;
const SHOWN_EVENTS = ["deep-link://new-url", "dev-log"];

function showEvent(event) {
  const item = document.createElement("li");
  const name = document.createElement("strong");
  name.textContent = event.event;
  item.append(name, " ", JSON.stringify(event.payload));
  document.getElementById("events").append(item);
  if (event.event !== "dev-log") app.emit("page://event", { event: event.event, payload: event.payload });
}

function showIsDev(text, state) {
  const span = document.getElementById("is-dev");
  span.textContent = text;
  span.className = state;
}

if (!app) {
  showIsDev("no bridge to the application", "failed");
} else {
  for (const name of SHOWN_EVENTS) app.listen(name, showEvent);
  app.invoke("is_dev")
    .then((value) => {
      showIsDev(String(value), "answered");
      app.emit("page://is-dev", { value });
    })
    .catch((error) => {
      showIsDev(`failed: ${error}`, "failed");
      app.emit("page://is-dev", { error: String(error) });
    });
}
