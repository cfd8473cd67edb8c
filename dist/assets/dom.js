// Small helpers the page's panels share to build and find their elements.

// An element with attributes ("text" sets its text) and child nodes.
export function el(tag, props = {}, children = []) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "text") n.textContent = v;
    else n.setAttribute(k, v);
  }
  for (const c of children) n.appendChild(c);
  return n;
}

export const $ = (id) => document.getElementById(id);
