// The simulator's web view. Everything a request put in the store is shown
// as text: elements are built with createElement and text nodes, never from
// markup.
"use strict";

const $ = (id) => document.getElementById(id);

// el("td", {className: "x"}, "text", child, ...): an element whose text
// children become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function replaceRows(tbody, rows, columns, empty) {
  tbody.replaceChildren();
  if (rows.length === 0) {
    tbody.append(el("tr", {className: "notice"}, el("td", {colSpan: columns}, empty)));
    return;
  }
  for (const row of rows) tbody.append(row);
}

async function getJson(path) {
  const reply = await fetch(path, {cache: "no-store"});
  if (!reply.ok) throw new Error(`${reply.status} ${(await reply.text()).trim()}`);
  return reply.json();
}

function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== "" && value !== undefined && value !== null) search.set(key, value);
  }
  const text = search.toString();
  return text ? `?${text}` : "";
}

function formValues(form) {
  return Object.fromEntries(new FormData(form).entries());
}

// ---- Views ------------------------------------------------------------------

let activeView = "log";
const refreshers = {};

function showView(name) {
  activeView = name;
  for (const button of document.querySelectorAll("#tabs button"))
    button.classList.toggle("active", button.dataset.view === name);
  for (const view of document.querySelectorAll(".view"))
    view.classList.toggle("active", view.id === `view-${name}`);
  if (refreshers[name]) refreshers[name]();
}

// ---- Event log --------------------------------------------------------------

const log = {
  filter: {},
  newest: 0,      // the last entry number the stream has gone past
  oldest: 0,      // where "Older entries" goes on
  paused: false,
  source: null,
  counts: {routes: new Map(), statuses: new Map()},
  rows: 0,
  maxRows: 2000,
};

function entryRoute(entry) {
  const url = entry.info && entry.info.request && entry.info.request.url;
  return typeof url === "string" ? url.split("?")[0] : "";
}

function entryStatus(entry) {
  const status = entry.info && entry.info.response && entry.info.response.status;
  return typeof status === "number" ? status : "";
}

function entryClass(entry) {
  const status = entryStatus(entry);
  if (status === "") return "admin";
  if (status === 503) return "unavailable";
  const body = entry.info.response.body;
  if (status >= 400 || (body && typeof body === "object" && body.status === -1)) return "error";
  return "";
}

function entrySummary(entry) {
  const info = entry.info;
  if (!info) return "";
  if (info.response) {
    const body = info.response.body;
    const request = info.request && info.request.body;
    const parts = [];
    if (request && typeof request === "object") {
      for (const key of ["clientUserIdStr", "adamIdStr", "adamId", "licenseId", "serialNumber"])
        if (request[key] !== undefined) parts.push(`${key}=${request[key]}`);
    }
    if (body && typeof body === "object" && body.errorMessage) parts.push(body.errorMessage);
    else if (typeof body === "string") parts.push(body);
    const retry = info.response.headers && info.response.headers["Retry-After"];
    if (retry) parts.push(`Retry-After ${retry}`);
    return parts.join(" · ");
  }
  if (typeof info === "object" && typeof info.count === "number") return `${info.count} changed`;
  if (typeof info === "object" && Array.isArray(info.users)) return `${info.users.length} users`;
  return "";
}

function countEntry(entry) {
  const bump = (map, key) => map.set(key, (map.get(key) || 0) + 1);
  bump(log.counts.routes, entryRoute(entry) || entry.type);
  const status = entryStatus(entry);
  if (status !== "") bump(log.counts.statuses, status);
}

function showCounts() {
  const chips = [];
  const sorted = (map) => [...map.entries()].sort((a, b) => b[1] - a[1]);
  for (const [route, count] of sorted(log.counts.routes))
    chips.push(el("span", {className: "route-count"}, `${route}: ${count}`));
  for (const [status, count] of sorted(log.counts.statuses))
    chips.push(el("span", {className: "status-count"}, `HTTP ${status}: ${count}`));
  $("log-counts").replaceChildren(...chips);
}

function entryRow(entry) {
  const row = el("tr", {className: `entry ${entryClass(entry)}`, dataset: {id: entry.id}},
    el("td", {}, entry.id), el("td", {}, entry.date || ""), el("td", {}, entry.type || ""),
    el("td", {}, entryRoute(entry)), el("td", {}, entryStatus(entry)),
    el("td", {}, entrySummary(entry)));
  row.addEventListener("click", () => toggleDetail(row, entry));
  return row;
}

function toggleDetail(row, entry) {
  const next = row.nextElementSibling;
  if (next && next.classList.contains("detail")) {
    next.remove();
    return;
  }
  const pre = el("pre", {}, JSON.stringify(entry, null, 2));
  row.after(el("tr", {className: "detail"}, el("td", {colSpan: 6}, pre)));
}

function clearNotice() {
  const first = $("log-rows").firstElementChild;
  if (first && first.classList.contains("empty")) first.remove();
}

// Newest first: live entries go on top, older pages at the bottom.
function addNewest(entries) {
  clearNotice();
  const tbody = $("log-rows");
  for (const entry of entries) {
    countEntry(entry);
    tbody.prepend(entryRow(entry));
    log.rows++;
  }
  while (log.rows > log.maxRows && tbody.lastElementChild) {
    if (tbody.lastElementChild.classList.contains("entry")) log.rows--;
    tbody.lastElementChild.remove();
  }
  showCounts();
}

function addOlder(entries) {
  clearNotice();
  const tbody = $("log-rows");
  for (const entry of entries) {
    countEntry(entry);
    tbody.append(entryRow(entry));
    log.rows++;
  }
  showCounts();
}

function addNotice(text) {
  $("log-rows").prepend(el("tr", {className: "notice"}, el("td", {colSpan: 6}, text)));
}

async function loadNewestPage() {
  const page = await getJson(`/ui/api/events${query({...log.filter, limit: 100})}`);
  $("log-rows").replaceChildren();
  log.rows = 0;
  log.counts = {routes: new Map(), statuses: new Map()};
  log.newest = page.newest;
  log.oldest = page.cursor;
  addOlder(page.entries);
  if (page.entries.length === 0)
    $("log-rows").append(el("tr", {className: "notice empty"}, el("td", {colSpan: 6}, "No entry yet.")));
  $("log-older").hidden = !page.more;
}

async function loadOlder() {
  const page = await getJson(`/ui/api/events${query({...log.filter, before: log.oldest, limit: 100})}`);
  log.oldest = page.cursor;
  addOlder(page.entries);
  $("log-older").hidden = !page.more;
}

function setStatus(text, off) {
  $("status").textContent = text;
  $("status").classList.toggle("off", !!off);
}

// The stream answers the entries after its cursor and ends; the browser
// asks again (retry: 500) with Last-Event-ID, the last number it was sent.
function openStream() {
  closeStream();
  const source = new EventSource(`/ui/api/stream${query({...log.filter, after: log.newest})}`);
  source.onmessage = (event) => {
    const entry = JSON.parse(event.data);
    log.newest = Math.max(log.newest, entry.id);
    addNewest([entry]);
    scheduleStateRefresh();
  };
  source.addEventListener("skipped", (event) => {
    addNotice(`${event.data} entries not shown: more arrived than the view follows (page back with filters).`);
  });
  // The simulator's log is another one (it was started again).
  source.addEventListener("reset", () => {
    log.newest = 0;
    applyLogFilter();
  });
  source.onopen = () => setStatus("live");
  source.onerror = () => {
    if (source.readyState === EventSource.CLOSED) setStatus("disconnected", true);
  };
  log.source = source;
}

function closeStream() {
  if (log.source) log.source.close();
  log.source = null;
}

async function applyLogFilter() {
  const values = formValues($("log-filters"));
  log.filter = {type: values.type.trim(), route: values.route.trim(),
                status: values.status.trim(), text: values.text};
  closeStream();
  try {
    await loadNewestPage();
  } catch (error) {
    setStatus(`log: ${error.message}`, true);
    return;
  }
  if (!log.paused) openStream();
}

function togglePause() {
  log.paused = !log.paused;
  $("log-pause").textContent = log.paused ? "Resume" : "Pause";
  if (log.paused) {
    closeStream();
    setStatus("paused");
  } else {
    openStream();
  }
}

const kKnownTypes = ["Configuration", "Set Configuration", "Token", "Reset Database", "Stop Server",
  "Add ZOL Items", "Associate Users", "Insert licenses with adamId", "Insert licenses from list",
  "Associate random users", "Associate users from list", "registerZOLUserSrv", "getZOLUserSrv",
  "getZOLUsersSrv", "retireZOLUserSrv", "editZOLUserSrv", "getZOLLicensesSrv",
  "associateZOLLicenseSrv", "disassociateZOLLicenseSrv", "manageZOLLicensesByAdamIdSrv",
  "getZOLAssetsSrv", "ZOLClientConfigSrv", "ZOLServiceConfigSrv"];

// ---- Account state ----------------------------------------------------------

const pages = {users: 0, retired: 0, licenses: 0};
const kPageSize = 50;

function pager(id, name, total, refresh) {
  const first = pages[name];
  const last = Math.min(first + kPageSize, total);
  const previous = el("button", {type: "button", disabled: first === 0}, "‹ Previous");
  const next = el("button", {type: "button", disabled: last >= total}, "Next ›");
  previous.onclick = () => { pages[name] = Math.max(0, first - kPageSize); refresh(); };
  next.onclick = () => { pages[name] = first + kPageSize; refresh(); };
  $(id).replaceChildren(previous, el("span", {}, total ? `${first + 1}–${last} of ${total}` : "none"), next);
}

function userRow(user) {
  const licenses = (user.licenses || []).map((l) => l.licenseId).join(", ");
  return el("tr", {}, el("td", {}, user.userId), el("td", {className: "client-id"}, user.clientUserIdStr || ""),
    el("td", {}, user.email || ""), el("td", {}, user.status || ""), el("td", {}, licenses));
}

async function refreshUsers() {
  const search = formValues($("users-filters")).search;
  const [active, retired] = await Promise.all([
    getJson(`/ui/api/users${query({search, offset: pages.users, limit: kPageSize})}`),
    getJson(`/ui/api/users${query({search, retired: 1, offset: pages.retired, limit: kPageSize})}`),
  ]);
  replaceRows($("users-rows"), active.users.map(userRow), 5, "No user.");
  replaceRows($("retired-rows"), retired.users.map(userRow), 5, "No retired user.");
  $("users-total").textContent = `(${active.total})`;
  $("retired-total").textContent = `(${retired.total})`;
  pager("users-pager", "users", active.total, refreshUsers);
  pager("retired-pager", "retired", retired.total, refreshUsers);
}

async function refreshLicenses() {
  const values = formValues($("licenses-filters"));
  const page = await getJson(`/ui/api/licenses${query({adamId: values.adamId.trim(), holding: values.holding,
    offset: pages.licenses, limit: kPageSize})}`);
  const rows = page.licenses.map((l) => el("tr", {}, el("td", {}, l.licenseId), el("td", {}, l.adamId ?? ""),
    el("td", {}, l.productTypeName || ""), el("td", {}, l.pricingParam || ""),
    el("td", {}, l.clientUserIdStr || (l.userId ? l.userId : "")), el("td", {}, l.serialNumber || "")));
  replaceRows($("licenses-rows"), rows, 6, "No license.");
  $("licenses-total").textContent = `(${page.total})`;
  pager("licenses-pager", "licenses", page.total, refreshLicenses);
}

async function refreshAssets() {
  const page = await getJson("/ui/api/assets");
  const rows = page.assets.map((a) => el("tr", {}, el("td", {}, a.adamIdStr), el("td", {}, a.productTypeName || ""),
    el("td", {}, a.pricingParam || ""), el("td", {}, a.assignedCount), el("td", {}, a.availableCount),
    el("td", {}, a.totalCount)));
  replaceRows($("assets-rows"), rows, 6, "No asset.");
}

async function refreshConfig() {
  const config = await getJson("/ui/api/config");
  const facts = [];
  const fact = (name, value) => facts.push(el("dt", {}, name), el("dd", {}, value));
  const token = config.token || {};
  fact("sToken", token.sToken || "none");
  fact("expires", `${token.expDate || "?"}${token.expired ? " (expired)" : ""}`);
  fact("now", config.now || "");
  $("config-token").replaceChildren(...facts);
  const windows = (config.windows || []).map((w) => el("tr", {className: "window"},
    el("td", {}, w.route), el("td", {className: "open"}, "open"), el("td", {}, w.end), el("td", {}, w.closes)));
  replaceRows($("windows-rows"), windows, 4, "No window open.");
  const scripted = [];
  for (const route of config.scripted || [])
    for (const rule of route.rules)
      scripted.push(el("tr", {}, el("td", {}, route.route), el("td", {}, rule.response || ""),
        el("td", {}, rule.count || 0), el("td", {}, rule.retry_after || "")));
  replaceRows($("scripted-rows"), scripted, 4, "No scripted reply.");
  $("config-document").textContent = JSON.stringify(config.document, null, 2);
}

async function refreshSchedules() {
  const state = await getJson("/ui/api/schedules");
  $("schedules-state").textContent = state.running ? "(started)" : "(stopped)";
  const rows = state.schedules.map((s) => el("tr", {},
    el("td", {}, s.kind), el("td", {}, el("pre", {}, JSON.stringify(s.rule))),
    el("td", {}, `${s.eventsDone} of ${s.maxEvents >= 1 ? s.maxEvents : "no limit"}`),
    el("td", {}, s.nextEvent || "—"), el("td", {}, s.running ? "running" : "not running")));
  replaceRows($("schedules-rows"), rows, 5, "No schedule.");
}

async function refreshCatalog() {
  const catalog = await getJson("/ui/api/catalog");
  const select = $("act-add-adam");
  const chosen = select.value;
  select.replaceChildren(...catalog.items.map((item) =>
    el("option", {value: String(item.adamId)}, `${item.adamId} — ${item.name || ""} (${item.kind || ""})`)));
  if (chosen) select.value = chosen;
}

// Each view's refresh, reporting a failure in the status line.
// The reference does not change while the simulator runs: read once.
async function refreshReference() {
  const pre = document.getElementById("reference-text");
  if (pre.textContent) return;
  const reply = await fetch("/ui/api/reference");
  if (!reply.ok) throw new Error(`${reply.status} ${await reply.text()}`);
  pre.textContent = await reply.text();
}

function guarded(refresh) {
  return () => refresh().catch((error) => setStatus(error.message, true));
}
refreshers.users = guarded(refreshUsers);
refreshers.licenses = guarded(refreshLicenses);
refreshers.assets = guarded(refreshAssets);
refreshers.config = guarded(refreshConfig);
refreshers.schedules = guarded(refreshSchedules);
refreshers.actions = guarded(refreshCatalog);
refreshers.reference = guarded(refreshReference);

// The shown state view follows the log: refreshed soon after new entries,
// at most every half second; the time-bound views also once a second.
let stateTimer = null;
function scheduleStateRefresh() {
  if (stateTimer || activeView === "log" || activeView === "actions") return;
  stateTimer = setTimeout(() => {
    stateTimer = null;
    if (refreshers[activeView]) refreshers[activeView]();
  }, 500);
}
setInterval(() => {
  if (activeView === "config" || activeView === "schedules") refreshers[activeView]();
}, 1000);

// ---- Actions ----------------------------------------------------------------

function confirmAction(text) {
  const dialog = $("confirm");
  $("confirm-text").textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), {once: true});
    dialog.returnValue = "";
    dialog.showModal();
  });
}

async function post(path, body) {
  const result = $("act-result");
  result.classList.remove("bad");
  const reply = await fetch(path, {method: "POST", body});
  const text = (await reply.text()).trim();
  if (!reply.ok) {
    result.textContent = `${path}: ${reply.status} ${text}`;
    result.classList.add("bad");
    return false;
  }
  result.textContent = `${path}: done`;
  return true;
}

async function resetAll() {
  if (!(await confirmAction("Reset the simulator? Users, licenses, assets and the event log are deleted.")))
    return;
  if (await post("/reset", "")) applyLogFilter();
}

async function addLicenses(event) {
  event.preventDefault();
  const values = formValues(event.target);
  const adamId = Number(values.otherAdamId.trim() || values.adamId);
  const count = Number(values.count);
  if (!Number.isInteger(adamId) || !Number.isInteger(count) || count < 0) {
    $("act-result").textContent = "adamId and count must be whole numbers";
    return;
  }
  await post("/internal/add_licenses", JSON.stringify({adamId, count}));
}

async function associateUsers(event) {
  event.preventDefault();
  const values = formValues(event.target);
  const ids = values.ids.split("\n").map((s) => s.trim()).filter((s) => s);
  const body = values.all === "on" && ids.length === 0 ? "all" : JSON.stringify(ids);
  await post("/internal/associate_users", body);
}

async function installConfiguration(event) {
  event.preventDefault();
  const form = event.target;
  const file = form.elements.file.files[0];
  const text = file ? await file.text() : form.elements.text.value;
  if (!text.trim()) {
    $("act-result").textContent = "Choose a file or paste a configuration first";
    return;
  }
  if (!(await confirmAction("Install this configuration? It replaces the configuration in force, " +
                            "its scripted replies and schedules.")))
    return;
  await post("/configure", text);
}

// ---- Start ------------------------------------------------------------------

function start() {
  for (const button of document.querySelectorAll("#tabs button"))
    button.addEventListener("click", () => showView(button.dataset.view));
  $("log-types").replaceChildren(...kKnownTypes.map((type) => el("option", {value: type})));
  $("log-filters").addEventListener("submit", (event) => { event.preventDefault(); applyLogFilter(); });
  $("log-pause").addEventListener("click", togglePause);
  $("log-older").addEventListener("click", () => loadOlder().catch((e) => setStatus(e.message, true)));
  $("users-filters").addEventListener("submit", (event) => {
    event.preventDefault(); pages.users = 0; pages.retired = 0; refreshers.users();
  });
  $("licenses-filters").addEventListener("submit", (event) => {
    event.preventDefault(); pages.licenses = 0; refreshers.licenses();
  });
  $("act-reset").addEventListener("click", resetAll);
  $("act-add").addEventListener("submit", addLicenses);
  $("act-associate").addEventListener("submit", associateUsers);
  $("act-configure").addEventListener("submit", installConfiguration);
  applyLogFilter();
}

start();
