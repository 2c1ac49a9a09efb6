#!/usr/bin/env node
// Every hook, sink and setter that the launcher's objects offer must be
// filled in or called by the program itself: a piece that is built but never
// wired fails here instead of reaching a player as a silent no-op.
//
// Looked at: the public std::function members and *Sink members of the
// structs and classes in launcher/ headers, and their public Set* methods.
// A member counts as wired when a file of the program (tests, testing/ and
// fuzz/ folders left out) that declares a value of the holder's type (or of a
// type holding it) assigns it (".name =", "->name =", ".name.x ="); a setter
// when the program calls it. A seam that only tests fill in says so in its
// comment paragraph with the words "Tests replace".
// Usage: check-wiring.js SOURCE_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const top = process.argv[2];
if (!top) {
  process.stderr.write('usage: check-wiring.js SOURCE_DIR\n');
  process.exit(2);
}
const launcher = path.join(top, 'launcher');
const SKIPPED_FOLDERS = new Set(['testing', 'webui', 'fuzz', 'node_modules', 'images']);
const SEAM = /Tests replace/;

function sources(folder, out = []) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      if (!SKIPPED_FOLDERS.has(entry.name)) sources(file, out);
    } else if (/\.(h|cpp)$/.test(entry.name) && !/Test\.cpp$/.test(entry.name)) {
      out.push(file);
    }
  }
  return out;
}

// Comments and string literals blanked, lines and offsets kept.
function code(text) {
  return text
    .replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, ' '))
    .replace(/\/\/.*$/gm, (c) => ' '.repeat(c.length))
    .replace(/"(?:[^"\\\n]|\\.)*"/g, (s) => '"' + ' '.repeat(s.length - 2) + '"');
}

// The comment paragraph of a line: the lines around it up to blank lines.
function paragraph(lines, index) {
  let first = index, last = index;
  while (first > 0 && lines[first - 1].trim() !== '') first--;
  while (last + 1 < lines.length && lines[last + 1].trim() !== '') last++;
  return lines.slice(first, last + 1).join('\n');
}

const holders = new Map();  // qualified type -> { members: [], types: [], file }
const setters = [];
function holder(name, file) {
  if (!holders.has(name)) holders.set(name, { members: [], types: [], file });
  return holders.get(name);
}

const files = sources(launcher);
for (const file of files.filter((f) => f.endsWith('.h'))) {
  const raw = fs.readFileSync(file, 'utf8');
  const rawLines = raw.split('\n');
  const text = code(raw);
  const lineOf = (offset) => text.slice(0, offset).split('\n').length - 1;
  const scope = [];  // { name | null, access }
  let start = 0;
  const statements = (end) => {
    const current = scope[scope.length - 1];
    if (!current || current.name === null) return;
    const qualified = scope.filter((s) => s.name !== null).map((s) => s.name).join('::');
    let offset = start;
    for (const piece of text.slice(start, end).split(';')) {
      const at = offset;
      offset += piece.length + 1;
      let statement = piece;
      const label = /\b(public|private|protected)\s*:(?!:)/g;
      let m;
      while ((m = label.exec(piece))) {
        current.access = m[1];
        statement = piece.slice(m.index + m[0].length);
      }
      statement = statement.trim();
      if (!statement || current.access !== 'public') continue;
      const line = lineOf(at + piece.indexOf(statement));
      const seam = SEAM.test(paragraph(rawLines, line));
      if ((m = /^(?:mutable\s+)?std::function<[\s\S]*>\s+(\w+)\s*(?:=[\s\S]*|\{[\s\S]*)?$/.exec(statement))) {
        if (!m[1].endsWith('_')) holder(qualified, file).members.push({ name: m[1], kind: 'hook', seam, line });
      } else if ((m = /^(?:static\s+)?[\w:]*Sink\s+(\w+)\s*(?:=[\s\S]*|\{[\s\S]*)?$/.exec(statement))) {
        if (!m[1].endsWith('_')) holder(qualified, file).members.push({ name: m[1], kind: 'sink', seam, line });
      } else if ((m = /^(?:const\s+)?([\w:]+)\s+(\w+)\s*(?:=[\s\S]*|\{[\s\S]*)?$/.exec(statement))) {
        holder(qualified, file).types.push({ type: m[1], name: m[2] });
      }
      const setter = /(?:^|\s)(?:static\s+|virtual\s+)?[\w:<>*&]+\s+(Set\w+)\s*\(/g;
      while ((m = setter.exec(statement))) setters.push({ owner: qualified, name: m[1], file, seam, line });
    }
  };
  for (let k = 0; k < text.length; k++) {
    if (text[k] === '{') {
      let h = k - 1;
      while (h >= 0 && !';{}'.includes(text[h])) h--;
      const head = text.slice(h + 1, k).trim();
      const named = /(?:^|\s)(struct|class)\s+(?:alignas\([^)]*\)\s+)?(\w+)(?:\s+final)?\s*(?::[^()]*)?$/.exec(head);
      statements(h + 1);
      const kind = named && !/\benum\b/.test(head) ? named[1] : null;
      scope.push({ name: kind ? named[2] : null, access: kind === 'struct' ? 'public' : 'private' });
      start = k + 1;
    } else if (text[k] === '}') {
      statements(k);
      scope.pop();
      start = k + 1;
    }
  }
}

const texts = new Map(files.map((f) => [f, code(fs.readFileSync(f, 'utf8'))]));
const names = [...holders.keys()];
function resolve(type, context) {
  const parts = context.split('::');
  for (let k = parts.length; k >= 0; k--) {
    const candidate = [...parts.slice(0, k), type].join('::');
    if (holders.has(candidate)) return [candidate];
  }
  return names.filter((n) => n === type || n.endsWith('::' + type));
}
// The holder types a file (with its own header) declares values of, and the
// holder types those hold.
const typeSets = new Map();
function typeSet(file) {
  if (typeSets.has(file)) return typeSets.get(file);
  let text = texts.get(file);
  const header = file.replace(/\.cpp$/, '.h');
  if (header !== file && texts.has(header)) text += '\n' + texts.get(header);
  const set = new Set();
  for (const name of names) {
    const last = name.split('::').pop();
    if (new RegExp(`\\b${last}\\s*[&*]?\\s+\\w+\\s*[;,)=({\\[]`).test(text)) set.add(name);
  }
  for (let grew = true; grew;) {
    grew = false;
    for (const name of [...set]) {
      for (const { type } of holders.get(name).types) {
        for (const found of resolve(type, name)) {
          if (!set.has(found)) {
            set.add(found);
            grew = true;
          }
        }
      }
    }
  }
  typeSets.set(file, set);
  return set;
}

const unwired = [];
const where = (file, line) => `${path.relative(top, file)}:${line + 1}`;
for (const [name, { members, file }] of holders) {
  for (const member of members) {
    if (member.seam) continue;
    const assigned = new RegExp(`(?:\\.|->)\\s*${member.name}\\s*(?:=(?!=)|\\.\\w+\\s*=(?!=))`);
    const wired = [...texts].some(([f, t]) => assigned.test(t) && typeSet(f).has(name));
    if (!wired) unwired.push(`${where(file, member.line)}: ${member.kind} ${name}::${member.name} is never filled in`);
  }
}
const KEYWORDS = new Set(['return', 'else', 'do', 'case', 'co_return', 'throw', 'new', 'delete']);
for (const setter of setters) {
  if (setter.seam) continue;
  const use = new RegExp(`(^|[^\\w])((?:\\w+::)*)${setter.name}\\s*\\(`, 'g');
  let called = false;
  for (const t of texts.values()) {
    for (const line of t.split('\n')) {
      let m;
      use.lastIndex = 0;
      while ((m = use.exec(line))) {
        const before = line.slice(0, m.index + m[1].length);
        // A declaration or definition has a type word right before the name.
        const word = /([\w>*&]+)\s*$/.exec(before);
        const accessed = /(\.|->)\s*$/.test(before);
        if (accessed || !word || KEYWORDS.has(word[1])) {
          called = true;
          break;
        }
      }
      if (called) break;
    }
    if (called) break;
  }
  if (!called) unwired.push(`${where(setter.file, setter.line)}: setter ${setter.owner}::${setter.name} is never called`);
}

const hooks = [...holders.values()].reduce((n, h) => n + h.members.length, 0);
if (unwired.length) {
  process.stderr.write(unwired.join('\n') + '\n');
  process.stderr.write(`${unwired.length} of ${hooks} hooks and sinks and ${setters.length} setters have no ` +
    'caller in the program (a seam only tests fill in says "Tests replace" in its comment)\n');
  process.exit(1);
}
process.stdout.write(`${hooks} hooks and sinks and ${setters.length} setters, each reached by the program\n`);
