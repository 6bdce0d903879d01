#!/usr/bin/python3
"""Writes files that hold the strings of each rule of a YARA rule folder.

    rule_literal_files.py RULES_DIR OUT_DIR

For every rule, three files: an executable framing (a DOS header for rules
that test for one, an ELF header for rules that test for that), a script
framing (a shell script, one string per line) and a data framing (seeded
random bytes around the strings). A rule's strings are read roughly: text
strings with their escapes, hex strings with wildcards as zero bytes,
jumps at their shortest and alternatives by their first choice, the fixed
parts of regular expressions; wide strings are written as UTF-16LE. The
files need not match: the oracle decides what does.
"""
import os
import random
import re
import sys

STRING = re.compile(r'^\s*\$(\w*)\s*=\s*(.*)$')


def text_bytes(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == '\\' and i + 1 < len(raw):
            e = raw[i + 1]
            if e == 'x' and i + 3 < len(raw):
                try:
                    out.append(int(raw[i + 2:i + 4], 16))
                    i += 4
                    continue
                except ValueError:
                    pass
            out += {'n': b'\n', 't': b'\t', 'r': b'\r', '"': b'"', '\\': b'\\'}.get(e, e.encode())
            i += 2
            continue
        out += c.encode('utf-8')
        i += 1
    return bytes(out)


def hex_bytes(body):
    body = re.sub(r'//[^\n]*|/\*.*?\*/', ' ', body, flags=re.S)
    out = bytearray()
    i = 0
    depth_skip = 0
    while i < len(body):
        c = body[i]
        if c.isspace():
            i += 1
        elif c == '[':
            j = body.index(']', i)
            lo = body[i + 1:j].split('-')[0].strip()
            out += b'\0' * (int(lo) if lo.isdigit() else 0)
            i = j + 1
        elif c == '(':
            # the first alternative only
            depth, j = 1, i + 1
            first_end = None
            while depth:
                if body[j] == '(':
                    depth += 1
                elif body[j] == ')':
                    depth -= 1
                elif body[j] == '|' and depth == 1 and first_end is None:
                    first_end = j
                j += 1
            out += hex_bytes(body[i + 1:first_end if first_end is not None else j - 1])
            i = j
        elif c == '~':
            i += 1
            pair = body[i:i + 2]
            v = int(pair.replace('?', '0'), 16)
            out.append(v ^ 0xff)
            i += 2
        else:
            pair = body[i:i + 2]
            out.append(int(pair.replace('?', '0'), 16))
            i += 2
    return bytes(out)


def regex_bytes(body):
    out = bytearray()
    for part in re.split(r'[\[\](){}|*+?.^$\\]', body):
        out += part.encode()
    return bytes(out)


def rule_strings(text):
    """(name, magic, [bytes]) of every rule in a source."""
    rules = []
    for m in re.finditer(r'^\s*(?:(?:private|global)\s+)*rule\s+(\w+)[^{]*\{(.*?)^\}', text, re.S | re.M):
        name, body = m.group(1), m.group(2)
        cond = body.split('condition:')[-1]
        magic = 'elf' if re.search(r'0x464C457F', cond, re.I) else 'mz'
        strings = []
        section = body.split('strings:')[1].split('condition:')[0] if 'strings:' in body else ''
        # hex strings may span lines
        for s in re.finditer(r'\$\w*\s*=\s*(\{.*?\}|"(?:[^"\\]|\\.)*"|/(?:[^/\\\n]|\\.)*/\w*)([^\n$]*)', section, re.S):
            value, mods = s.group(1), s.group(2)
            try:
                if value.startswith('{'):
                    b = hex_bytes(value[1:-1])
                elif value.startswith('"'):
                    b = text_bytes(value[1:-1])
                else:
                    b = regex_bytes(value[1:value.rindex('/')])
            except (ValueError, IndexError):
                continue
            if 'wide' in mods:
                wide = b''.join(bytes([x, 0]) for x in b)
                strings.append(wide)
                if 'ascii' in mods:
                    strings.append(b)
            else:
                strings.append(b)
        rules.append((name, magic, strings))
    return rules


def mz_header():
    head = bytearray(b'MZ' + b'\0' * 62)
    head[0x3c:0x40] = (64).to_bytes(4, 'little')
    return bytes(head) + b'PE\0\0' + b'\x4c\x01' + b'\0' * 18


def main():
    rules_dir, out = sys.argv[1], sys.argv[2]
    rng = random.Random(4103)
    n = 0
    for root, _, files in sorted(os.walk(rules_dir)):
        for f in sorted(files):
            if not f.endswith(('.yara', '.yar')):
                continue
            text = open(os.path.join(root, f), encoding='utf-8', errors='replace').read()
            for name, magic, strings in rule_strings(text):
                body = b''.join(s + b'\n' for s in strings)
                exe = (mz_header() if magic == 'mz' else b'\x7fELF\x02\x01\x01' + b'\0' * 57) + body
                script = b'#!/bin/sh\n' + body
                data = bytes(rng.getrandbits(8) for _ in range(64))
                for s in strings:
                    data += s + bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 32)))
                for kind, content in (('exe', exe), ('script', script), ('data', data)):
                    with open(os.path.join(out, '%05d-%s-%s' % (n, name, kind)), 'wb') as w:
                        w.write(content)
                n += 1
    print(n)


if __name__ == '__main__':
    main()
