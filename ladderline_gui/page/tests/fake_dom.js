// A small stand-in for the browser DOM, enough for the page script: element trees with
// attributes, text nodes, events, focus, form controls, and a parser for our own index.html.
// It follows the DOM where the script relies on it (insertBefore moves a node, removeChild
// rejects a stranger, textContent replaces children) and throws on what it does not model.
'use strict';

class FakeNode {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get firstChild() { return this.childNodes[0] || null; }
  get lastChild() { return this.childNodes[this.childNodes.length - 1] || null; }
  get nextSibling() {
    if (!this.parentNode) return null;
    const siblings = this.parentNode.childNodes;
    return siblings[siblings.indexOf(this) + 1] || null;
  }
  appendChild(node) { return this.insertBefore(node, null); }
  insertBefore(node, reference) {
    if (reference !== null && reference.parentNode !== this) {
      throw new Error('insertBefore: reference is not a child');
    }
    if (node.parentNode) node.parentNode.removeChild(node);
    const at = reference === null ? this.childNodes.length : this.childNodes.indexOf(reference);
    this.childNodes.splice(at, 0, node);
    node.parentNode = this;
    this.ownerDocument.mutations += 1;
    return node;
  }
  removeChild(node) {
    const at = this.childNodes.indexOf(node);
    if (at < 0) throw new Error('removeChild: not a child');
    this.childNodes.splice(at, 1);
    node.parentNode = null;
    this.ownerDocument.mutations += 1;
    return node;
  }
  contains(node) {
    for (let n = node; n; n = n.parentNode)
      if (n === this) return true;
    return false;
  }
}

class FakeText extends FakeNode {
  constructor(doc, data) {
    super(doc);
    this.nodeType = 3;
    this._data = String(data);
  }
  get data() { return this._data; }
  set data(value) {
    this._data = String(value);
    this.ownerDocument.mutations += 1;
  }
  get textContent() { return this._data; }
}

const kVoid = new Set(['meta', 'link', 'input', 'br', 'col', 'img', 'hr']);

function escapeText(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Inline style: plain properties, and properties set through setProperty (a write), which
// the element's markup shows in its style attribute as the DOM's does.
class FakeStyle {
  constructor(doc) {
    Object.defineProperty(this, 'ownerDocument', {value: doc});
    Object.defineProperty(this, 'declared', {value: new Map()});
  }
  setProperty(name, value) {
    this.declared.set(name, String(value));
    this.ownerDocument.mutations += 1;
  }
  getPropertyValue(name) { return this.declared.get(name) || ''; }
  get cssText() { return Array.from(this.declared, ([n, v]) => `${n}: ${v};`).join(' '); }
}

class FakeElement extends FakeNode {
  constructor(doc, tag) {
    super(doc);
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.style = new FakeStyle(doc);
    this.listeners = new Map();
    this.disabled = false;
    this.checked = false;
    this._value = undefined;
  }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
    if (name === 'checked') this.checked = true;
    if (name === 'disabled') this.disabled = true;
    this.ownerDocument.mutations += 1;
  }
  hasAttribute(name) { return this.attributes.has(name); }
  removeAttribute(name) {
    if (this.attributes.delete(name)) this.ownerDocument.mutations += 1;
  }
  get id() { return this.getAttribute('id') || ''; }
  get className() { return this.getAttribute('class') || ''; }
  set className(value) { this.setAttribute('class', value); }
  // Over the class attribute, as the DOM keeps it: one token each, in the order added.
  get classList() {
    const element = this;
    const tokens = () => element.className.split(/\s+/).filter(Boolean);
    return {
      contains: (token) => tokens().includes(token),
      add(token) {
        if (!this.contains(token)) element.className = tokens().concat(token).join(' ');
      },
      remove(token) {
        if (this.contains(token)) element.className = tokens().filter((t) => t !== token).join(' ');
      },
    };
  }
  get children() { return this.childNodes.filter((n) => n.nodeType === 1); }
  get type() { return this.getAttribute('type') || (this.tagName === 'INPUT' ? 'text' : ''); }
  set type(value) { this.setAttribute('type', value); }
  get title() { return this.getAttribute('title') || ''; }
  set title(value) { this.setAttribute('title', value); }
  get value() {
    if (this.tagName === 'SELECT') {
      if (this._value !== undefined) return this._value;
      const first = this.options[0];
      return first ? first.getAttribute('value') : '';
    }
    if (this._value !== undefined) return this._value;
    return this.getAttribute('value') || '';
  }
  set value(value) {
    const text = String(value);
    if (this.tagName === 'SELECT') {
      // Like a real list: a value no option carries leaves nothing selected.
      this._value = this.options.some((o) => o.getAttribute('value') === text) ? text : '';
    } else {
      this._value = text;
    }
  }
  get options() { return this.childNodes.filter((n) => n.tagName === 'OPTION'); }
  // data-* attributes by their camel-case names, as the DOM maps them.
  get dataset() {
    const element = this;
    const attributeOf = (key) => 'data-' + key.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
    return new Proxy({}, {
      get(_, key) {
        const value = element.getAttribute(attributeOf(String(key)));
        return value === null ? undefined : value;
      },
      set(_, key, value) {
        element.setAttribute(attributeOf(String(key)), value);
        return true;
      },
    });
  }
  get textContent() { return this.childNodes.map((n) => n.textContent).join(''); }
  set textContent(value) {
    for (const child of this.childNodes.slice()) this.removeChild(child);
    if (value !== '') this.appendChild(new FakeText(this.ownerDocument, value));
  }
  get innerHTML() {
    return this.childNodes.map((n) => (n.nodeType === 3 ? escapeText(n.data) : n.outerHTML))
        .join('');
  }
  get outerHTML() {
    const tag = this.tagName.toLowerCase();
    let attrs = '';
    for (const [name, value] of this.attributes) attrs += ` ${name}="${value}"`;
    if (this.style.cssText) attrs += ` style="${this.style.cssText}"`;
    if (kVoid.has(tag)) return `<${tag}${attrs}>`;
    return `<${tag}${attrs}>${this.innerHTML}</${tag}>`;
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  // Delivers an event to this node and its ancestors (bubbling), like a user action would.
  dispatch(type, props) {
    const event = Object.assign(
        {
          type,
          target: this,
          defaultPrevented: false,
          preventDefault() { this.defaultPrevented = true; },
        },
        props,
    );
    for (let n = this; n; n = n.parentNode) {
      for (const fn of (n.listeners && n.listeners.get(type)) || []) fn(event);
    }
    return event;
  }
  focus() { this.ownerDocument.activeElement = this; }
  // A text field's whole text becomes what a copy command takes.
  select() { this.ownerDocument.selectedField = this; }
  walk(visit) {
    visit(this);
    for (const child of this.childNodes)
      if (child.nodeType === 1) child.walk(visit);
  }
}

class FakeDocument extends FakeNode {
  constructor() {
    super(null);
    this.ownerDocument = this;
    this.mutations = 0;
    this.created = 0;
    this.listeners = new Map();
    this.activeElement = null;
  }
  createElement(tag) {
    this.created += 1;
    return new FakeElement(this, tag);
  }
  createTextNode(data) { return new FakeText(this, data); }
  get documentElement() { return this.childNodes.find((n) => n.nodeType === 1) || null; }
  get body() { return this.querySelectorAll('body')[0] || null; }
  getElementById(id) {
    let found = null;
    if (this.documentElement) {
      this.documentElement.walk((n) => {
        if (found === null && n.id === id) found = n;
      });
    }
    return found;
  }
  querySelectorAll(tag) {
    const out = [];
    if (this.documentElement) {
      this.documentElement.walk((n) => {
        if (n.tagName === tag.toUpperCase()) out.push(n);
      });
    }
    return out;
  }
  get title() {
    const title = this.querySelectorAll('title')[0];
    return title ? title.textContent : '';
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
}

// Key presses go to the focused element (or the body) and bubble up to the document.
function pressKey(doc, key, mods) {
  const target = doc.activeElement || doc.getElementById('toolbar');
  return target.dispatch(
      'keydown',
      Object.assign(
          {key, ctrlKey: false, altKey: false, metaKey: false, isComposing: false}, mods));
}

function decodeEntities(text) {
  return text.replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&quot;/g, '"')
      .replace(/&#39;/g, '\'')
      .replace(/&amp;/g, '&');
}

// Parses well-formed HTML of the kind we write: tags with quoted or bare attributes, void
// elements, comments, a doctype. Not a general HTML parser.
function parseHtml(html) {
  const doc = new FakeDocument();
  const stack = [doc];
  const token =
      /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<\/([a-zA-Z0-9]+)\s*>|<([a-zA-Z0-9]+)((?:\s+[^\s=>]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*\/?>|([^<]+)/g;
  const attribute = /([^\s=>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g;
  let match;
  while ((match = token.exec(html)) !== null) {
    const top = stack[stack.length - 1];
    if (match[1]) {
      const closing = match[1].toUpperCase();
      if (top.tagName !== closing)
        throw new Error(`unbalanced </${match[1]}> inside <${top.tagName}>`);
      stack.pop();
    } else if (match[2]) {
      const element = doc.createElement(match[2]);
      let a;
      attribute.lastIndex = 0;
      while ((a = attribute.exec(match[3])) !== null) {
        const value = a[2] !== undefined ? a[2] :
            a[3] !== undefined           ? a[3] :
            a[4] !== undefined           ? a[4] :
                                           '';
        element.setAttribute(a[1].toLowerCase(), decodeEntities(value));
      }
      top.appendChild(element);
      if (!kVoid.has(match[2].toLowerCase())) stack.push(element);
    } else if (match[4] !== undefined) {
      if (top !== doc) top.appendChild(doc.createTextNode(decodeEntities(match[4])));
    }
  }
  if (stack.length !== 1) throw new Error('unclosed element ' + stack[stack.length - 1].tagName);
  doc.mutations = 0;
  doc.created = 0;
  return doc;
}

module.exports = {
  FakeDocument,
  parseHtml,
  pressKey
};
