// The savings ticker: one self-contained page that polls "/_qz7/stats" every two
// seconds and shows six figures. It loads nothing else.
#include "services/s3/py_s3.h"

namespace qz7::s3::py {

// The script reads its figures by the member names stats_document writes, so renaming one there
// means changing it here too. The first tick runs at once, so the dashes last only until the first
// answer. A failed fetch or unparsable reply is swallowed: the old figures stay and the next tick
// tries again. size() uses decimal units and strict bounds, so 1000 shows as "1000 B" and 1500 as
// "1.5 KB"; uptime() has no hours, so 3725 seconds shows as "62m 5s". The raw string ends at the
// first closing parenthesis followed by PAGE and a quote, which the page itself must therefore not
// contain.
const char TICKER_HTML[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>QZ-7 savings ticker</title>
<style>
body{font:15px/1.5 system-ui,-apple-system,"Segoe UI",sans-serif;color:#e8edf2;background:#0d1117;max-width:760px;margin:2rem auto;padding:0 1rem}
h1{font-size:1.2rem;color:#9aa7b4;font-weight:600}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.card{background:#161b22;border:1px solid #30363d;border-radius:10px;padding:1rem}
.fig{font-size:1.9rem;font-weight:700;color:#3fb950}
.lbl{font-size:0.85rem;color:#9aa7b4}
</style>
</head>
<body>
<h1>QZ-7 gateway — live (refreshes every 2s; every number measured, none estimated)</h1>
<div class="grid">
<div class="card"><div class="fig" id="rest">-</div><div class="lbl">bytes at rest (compressed .qz7)</div></div>
<div class="card"><div class="fig" id="served">-</div><div class="lbl">bytes served (objects)</div></div>
<div class="card"><div class="fig" id="sel">-</div><div class="lbl">pushdown selects answered</div></div>
<div class="card"><div class="fig" id="saved">-</div><div class="lbl">bytes NOT read thanks to pushdown</div></div>
<div class="card"><div class="fig" id="rows">-</div><div class="lbl">rows returned by selects</div></div>
<div class="card"><div class="fig" id="up">-</div><div class="lbl">uptime</div></div>
</div>
<script>
function size(n){
  if(n>1e9)return (n/1e9).toFixed(2)+" GB";
  if(n>1e6)return (n/1e6).toFixed(1)+" MB";
  if(n>1e3)return (n/1e3).toFixed(1)+" KB";
  return n+" B";
}
function uptime(s){return Math.floor(s/60)+"m "+(s%60)+"s";}
function show(id,text){document.getElementById(id).textContent=text;}
async function tick(){
  try{
    const r=await fetch("/_qz7/stats",{cache:"no-store"});
    const s=await r.json();
    show("rest",size(s.at_rest_bytes));
    show("served",size(s.bytes_served));
    show("sel",s.selects.toLocaleString());
    show("saved",size(Math.max(0,s.pushdown_bytes_saved)));
    show("rows",s.select_rows.toLocaleString());
    show("up",uptime(s.uptime_s));
  }catch(e){}
}
tick();
setInterval(tick,2000);
</script>
</body>
</html>
)PAGE";

}  // namespace qz7::s3::py
