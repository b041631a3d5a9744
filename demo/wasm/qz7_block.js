// Loader of the page's block decoder (qz7_block.wasm).
//
// Assigns the factory QZ7Module, which the page has declared already:
//   QZ7Module({wasmBinary}) -> Promise<M>
// M offers what the page calls: FS.writeFile(path, bytes) (an in-memory file map the
// decoder reads through its two imports), ccall(name, "number", argTypes, args) with
// "number" and "string" arguments, _malloc / _free, getValue(address, type) ("i32";
// "i64" as an exact BigInt) and HEAPU8, a fresh byte view of linear memory at each
// access (memory growth replaces the buffer).
//
// This text is inserted into an inline script element, so it never holds the
// character sequences that would end or re-open one.
QZ7Module = (function () {
  "use strict";

  function utf8Encode(text) {
    return new TextEncoder().encode(String(text));
  }
  function utf8Decode(bytes) {
    return new TextDecoder("utf-8").decode(bytes);
  }

  return function (options) {
    var opts = options || {};
    var files = new Map();
    var memory = null;
    var exports = null;

    function heap() {
      return new Uint8Array(memory.buffer);
    }
    function fileNamed(ptr, len) {
      var name = utf8Decode(heap().slice(ptr, ptr + len));
      return files.has(name) ? files.get(name) : null;
    }

    var imports = {
      env: {
        qz7_fs_size: function (ptr, len) {
          var f = fileNamed(ptr, len);
          return f && f.length <= 0x7fffffff ? f.length : -1;
        },
        qz7_fs_read: function (ptr, len, dst, n) {
          var f = fileNamed(ptr, len);
          if (!f || n < 0 || n > f.length) return -1;
          var h = heap();
          if (dst < 0 || dst + n > h.length) return -1;
          h.set(f.subarray(0, n), dst);
          return n;
        },
      },
    };

    return WebAssembly.instantiate(opts.wasmBinary, imports).then(function (result) {
      exports = result.instance.exports;
      memory = exports.memory;

      function view() {
        return new DataView(memory.buffer);
      }

      var M = {
        FS: {
          writeFile: function (path, data) {
            var bytes = typeof data === "string" ? utf8Encode(data) : new Uint8Array(data);
            files.set(String(path), bytes);
          },
        },
        _malloc: function (n) {
          return exports.malloc(n) >>> 0;
        },
        _free: function (p) {
          exports.free(p);
        },
        getValue: function (p, type) {
          switch (type) {
            case "i8": return view().getInt8(p);
            case "i16": return view().getInt16(p, true);
            case "i32": return view().getInt32(p, true);
            case "i64": return view().getBigInt64(p, true);
            case "float": return view().getFloat32(p, true);
            case "double": return view().getFloat64(p, true);
            default: throw new Error("getValue: unknown type " + type);
          }
        },
        ccall: function (name, returnType, argTypes, args) {
          var fn = exports[name];
          if (typeof fn !== "function") throw new Error("ccall: no export " + name);
          var held = [];
          try {
            var values = (args || []).map(function (arg, i) {
              if ((argTypes || [])[i] !== "string") return arg;
              var bytes = utf8Encode(arg);
              var p = exports.malloc(bytes.length + 1) >>> 0;
              if (!p) throw new Error("ccall: out of memory");
              held.push(p);
              var h = heap();
              h.set(bytes, p);
              h[p + bytes.length] = 0;
              return p;
            });
            var r = fn.apply(null, values);
            return typeof r === "bigint" ? Number(r) : r;
          } finally {
            held.forEach(function (p) { exports.free(p); });
          }
        },
      };
      Object.defineProperty(M, "HEAPU8", { get: heap, enumerable: true });
      return M;
    });
  };
})();
