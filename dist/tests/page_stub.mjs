// A small stand-in document and a fake command bridge to load the page's
// main script under node's test runner. Each test file runs in a process
// of its own, so the timers a loaded page leaves behind reach only the
// pages of its own file.
class Node {
  constructor(tag) {
    this.tagName = tag;
    this.attributes = {};
    this.children = [];
    this.textContent = "";
    this.value = "";
    this.listeners = {};
  }
  removeAttribute(k) {
    delete this.attributes[k];
  }
  setAttribute(k, v) {
    this.attributes[k] = v;
    if (k === "id") this.id = v;
    if (k === "value") this.value = v;
    if (k === "class") this.className = v;
  }
  appendChild(c) {
    return this.insertBefore(c, null);
  }
  insertBefore(c, before) {
    if (c.parentNode) c.parentNode.removeChild(c);
    const at = before ? this.children.indexOf(before) : -1;
    if (before && at < 0) throw new Error("insertBefore: not a child");
    this.children.splice(at < 0 ? this.children.length : at, 0, c);
    c.parentNode = this;
    return c;
  }
  append(...cs) {
    cs.forEach((c) => this.appendChild(c));
  }
  replaceChildren() {
    for (const c of this.children) c.parentNode = null;
    this.children = [];
  }
  removeChild(c) {
    if (c.parentNode !== this) throw new Error("removeChild: not a child");
    this.children = this.children.filter((x) => x !== c);
    c.parentNode = null;
    return c;
  }
  get firstChild() {
    return this.children[0] || null;
  }
  get lastChild() {
    return this.children.at(-1) || null;
  }
  get nextSibling() {
    const sibs = this.parentNode ? this.parentNode.children : [];
    return sibs[sibs.indexOf(this) + 1] || null;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  focus() {
    globalThis.document.activeElement = this;
  }
  // No layout here: every box lies at the view's top, so the page never
  // needs to scroll.
  getBoundingClientRect() {
    return { top: 0, bottom: 0, left: 0, right: 0, width: 0, height: 0 };
  }
  get text() {
    return this.textContent + this.children.map((c) => c.text).join("");
  }
  click() {
    return Promise.all((this.listeners.click || []).map((fn) => fn()));
  }
}

function makeDocument() {
  const root = new Node("div");
  root.id = "root";
  const find = (n, id) => {
    if (n.id === id) return n;
    for (const c of n.children) {
      const hit = find(c, id);
      if (hit) return hit;
    }
    return null;
  };
  return { root, documentElement: { clientHeight: 900 }, createElement: (t) => new Node(t),
           getElementById: (id) => find(root, id), addEventListener() {} };
}

function bridge(replies) {
  const calls = [];
  const handlers = {};
  const win = {
    scrollBy() {
      throw new Error("the page scrolled although nothing moved");
    },
    pellamInternals: {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        if (cmd in replies) {
          const r = replies[cmd];
          return r instanceof Error ? Promise.reject(r.message) : Promise.resolve(typeof r === "function" ? r(args) : r);
        }
        return Promise.reject(`Command ${cmd} not found`);
      },
      // The window's path check, when the test gives one.
      ...(replies.checkPath ? { checkPath: replies.checkPath } : {}),
    },
    pellam: {
      event: {
        async listen(name, h) {
          handlers[name] = h;
          return Object.keys(handlers).length;
        },
      },
    },
  };
  return { win, calls, handlers };
}

export const tick = () => new Promise((r) => setTimeout(r, 20));
let loads = 0;
export async function loadPage(replies) {
  const doc = makeDocument();
  const b = bridge(replies);
  globalThis.document = doc;
  globalThis.window = b.win;
  await import(`../assets/main.js?n=${++loads}`);
  await tick();
  const $ = (id) => doc.getElementById(id);
  // The projects' rows in the table's order, across the pages shown (each a
  // box around a table with one body), and those of the page made ahead for
  // the next press.
  const pages = () => $("offline-projects").children;
  const rowsOf = (list) => list.flatMap((p) => p.children[0].children[0].children);
  const ahead = (p) => /\bnext-page\b/.test(p.className || "");
  const projectRows = () => rowsOf(pages().filter((p) => !ahead(p)));
  const preparedRows = () => rowsOf(pages().filter(ahead));
  return { doc, ...b, $, pages, projectRows, preparedRows };
}
