// Shows what the program answers through its bridge.
const bridge = window.__PELVARIX_BRIDGE__;
const $ = (id) => document.getElementById(id);

function show(id, text) {
  $(id).textContent = text;
}

async function loadNotebooks() {
  const items = [];
  for (const nb of await bridge.invoke("list_notebooks", {})) {
    const li = document.createElement("li");
    li.textContent = nb.name + (nb.isDefault ? " (Standard)" : "");
    items.push(li);
  }
  $("notebooks").replaceChildren(...items);
}

async function loadImages() {
  const images = [];
  const notes = await bridge.invoke("list_notes", { query: {} });
  for (const note of notes) {
    for (const att of await bridge.invoke("list_attachments", { noteId: note.id })) {
      if (!att.mime.startsWith("image/")) continue;
      const img = document.createElement("img");
      img.alt = att.name;
      img.src = bridge.convertFileSrc(att.id, "att");
      images.push(img);
    }
  }
  $("images").replaceChildren(...images);
}

async function listen(event, onEvent) {
  const handler = bridge.transformCallback((e) => onEvent(e.payload));
  return bridge.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
}

async function start() {
  if (!bridge) {
    show("bridge", "Nicht im Programmfenster geöffnet.");
    return;
  }
  const dir = await bridge.invoke("data_dir", {});
  show("bridge", "Verbunden. Datenordner: " + dir);
  let count = 0;
  const seen = (name) => () => {
    count += 1;
    show("events", `${count} empfangen, zuletzt „${name}“.`);
    loadNotebooks().then(loadImages).catch((e) => show("events", String(e)));
  };
  await listen("data-changed", seen("data-changed"));
  await listen("reminder", seen("reminder"));
  await loadNotebooks();
  await loadImages();
}

start().catch((e) => show("bridge", "Fehler: " + String(e)));
