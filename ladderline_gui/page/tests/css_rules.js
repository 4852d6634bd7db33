'use strict';
// A reader for the CSS we write: rules and @media blocks, no nesting beyond that. Each rule is
// {selectors, declarations (name to raw value), media (the @media prelude, or null)}.

function parseRules(css) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules = [];
  function block(from, media) {
    let i = from;
    while (i < text.length) {
      const open = text.indexOf('{', i);
      const close = text.indexOf('}', i);
      if (close >= 0 && (open < 0 || close < open)) return close + 1;
      if (open < 0) return text.length;
      const prelude = text.slice(i, open).trim();
      if (prelude.startsWith('@')) {
        i = block(open + 1, prelude);
        continue;
      }
      const end = text.indexOf('}', open);
      const declarations = new Map();
      for (const part of text.slice(open + 1, end).split(';')) {
        const colon = part.indexOf(':');
        if (colon < 0) continue;
        declarations.set(part.slice(0, colon).trim(), part.slice(colon + 1).trim());
      }
      const selectors = prelude.split(',').map((s) => s.replace(/\s+/g, ' ').trim());
      rules.push({selectors, declarations, media});
      i = end + 1;
    }
    return i;
  }
  block(0, null);
  return rules;
}

module.exports = {parseRules};
