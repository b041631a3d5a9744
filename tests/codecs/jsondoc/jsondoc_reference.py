"""A plain-Python model of the whole-document JSON skeleton scan, written from the
format's rules, to check the codec against (keys are read by the interpreter's own
json module)."""
import json

WS = " \t\r\n"
NUMSTART = "-0123456789"
NUMCHARS = "+-0123456789.eE"


def scan_string(s, i):
    j, n = i + 1, len(s)
    while j < n:
        if s[j] == "\\":
            j += 2
        elif s[j] == '"':
            return j + 1
        else:
            j += 1
    raise ValueError("unterminated string")


def parse(s):
    """(skeleton, colids, columns) or None, as the codec's _parse gives them."""
    skeleton, colids, columns, path_map = bytearray(), bytearray(), [], {}
    stack, value_path, done, i, n = [], "", False, 0, len(s)

    def emit(tok, path):
        if path not in path_map:
            path_map[path] = len(columns)
            columns.append([])
        cid = path_map[path]
        columns[cid].append(tok)
        skeleton.append(0)
        while cid >= 128:
            colids.append(cid & 127 | 128)
            cid >>= 7
        colids.append(cid)

    while i < n:
        c = s[i]
        if c in WS:
            j = i
            while j < n and s[j] in WS:
                j += 1
            skeleton += s[i:j].encode()
            i = j
            continue
        if done:
            return None
        if c == "{":
            skeleton.append(0x7B)
            stack.append(["obj", value_path, None])
            i += 1
        elif c == "[":
            skeleton.append(0x5B)
            stack.append(["arr", value_path, None])
            value_path += "/*"
            i += 1
        elif c in "}]":
            if not stack:
                return None
            skeleton.append(ord(c))
            stack.pop()
            done = not stack
            i += 1
        elif c == ",":
            if not stack:
                return None
            skeleton.append(0x2C)
            if stack[-1][0] == "arr":
                value_path = stack[-1][1] + "/*"
            else:
                stack[-1][2] = None
            i += 1
        elif c == ":":
            if not stack or stack[-1][0] != "obj" or stack[-1][2] is None:
                return None
            skeleton.append(0x3A)
            value_path = stack[-1][1] + "/" + stack[-1][2]
            i += 1
        elif c == '"':
            try:
                end = scan_string(s, i)
            except ValueError:
                return None
            tok = s[i:end]
            if stack and stack[-1][0] == "obj" and stack[-1][2] is None:
                skeleton += tok.encode()
                try:
                    stack[-1][2] = json.loads(tok)
                except ValueError:
                    return None
            else:
                emit(tok, value_path)
                done = not stack
            i = end
        else:
            if c in NUMSTART:
                end = i + 1
                while end < n and s[end] in NUMCHARS:
                    end += 1
            elif s.startswith("true", i) or s.startswith("null", i):
                end = i + 4
            elif s.startswith("false", i):
                end = i + 5
            else:
                return None
            emit(s[i:end], value_path)
            done = not stack
            i = end
    if not done or stack:
        return None
    return bytes(skeleton), bytes(colids), columns
