"""NDJSON shredding codecs: the codec's own encode and decode speed (no xz), and the
size of their streams packed with per-stream xz -9, against xz -9 and zstd -19 of
the whole file.

    python3 bench/json_bench.py [FILE ...]

Without arguments it measures the NDJSON files of the corpus and a synthetic file of
code-hosting event records (the records the derivation rules target).
"""
import json
import os
import random
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import best_time, corpus_files, mbps, size_line, tool_size  # noqa: E402

CODECS = []
try:
    import codec_json_v3  # noqa: E402

    CODECS.append(("v3 ShredDeriveJSON", codec_json_v3, codec_json_v3.ShredDeriveJSON))
except ImportError:
    pass
try:
    import codec_json_v2  # noqa: E402

    CODECS.append(("v2 ShredJSON", codec_json_v2, codec_json_v2.ShredJSON))
except ImportError:
    pass


def synthetic_events(path, n=20000, seed=7):
    """Event records shaped like a code-hosting service's public event archive."""
    rng = random.Random(seed)
    api, web, avatar = codec_json_v3.API_ROOT, codec_json_v3.WEB_ROOT, codec_json_v3.AVATAR_ROOT
    users = [("user%d" % i, 1000 + i * 37) for i in range(800)]
    repos = ["%s/project-%d" % (users[rng.randrange(800)][0], i) for i in range(1500)]
    lines = []
    for i in range(n):
        login, uid = users[rng.randrange(len(users))]
        repo = repos[rng.randrange(len(repos))]
        kind = rng.choice(["PushEvent", "PushEvent", "PullRequestEvent", "WatchEvent", "CreateEvent"])
        event = {
            "id": str(30000000000 + i * 3 + rng.randrange(3)),
            "type": kind,
            "actor": {"id": uid, "login": login, "display_login": login, "gravatar_id": "",
                      "url": f"{api}/users/{login}", "avatar_url": f"{avatar}/u/{uid}?"},
            "repo": {"id": 500000 + repos.index(repo), "name": repo, "url": f"{api}/repos/{repo}"},
        }
        if kind == "PushEvent":
            commits = []
            for _ in range(rng.randrange(1, 4)):
                sha = "%040x" % rng.getrandbits(160)
                commits.append({"sha": sha, "author": {"email": f"{login}@example.org", "name": login},
                                "message": rng.choice(["Fix typo", "Update README.md", "Merge branch 'main'",
                                                       "Add tests for the parser"]),
                                "distinct": True, "url": f"{api}/repos/{repo}/commits/{sha}"})
            event["payload"] = {"repository_id": event["repo"]["id"], "push_id": 16000000000 + i,
                                "size": len(commits), "ref": "refs/heads/main", "commits": commits}
        elif kind == "PullRequestEvent":
            number, head = rng.randrange(1, 5000), "%040x" % rng.getrandbits(160)
            links = {"self": f"{api}/repos/{repo}/pulls/{number}", "html": f"{web}/{repo}/pull/{number}",
                     "issue": f"{api}/repos/{repo}/issues/{number}",
                     "comments": f"{api}/repos/{repo}/issues/{number}/comments",
                     "review_comments": f"{api}/repos/{repo}/pulls/{number}/comments",
                     "review_comment": f"{api}/repos/{repo}/pulls/comments{{/number}}",
                     "commits": f"{api}/repos/{repo}/pulls/{number}/commits",
                     "statuses": f"{api}/repos/{repo}/statuses/{head}"}
            event["payload"] = {"action": "opened", "number": number,
                                "pull_request": {"number": number, "state": "open", "head": {"sha": head},
                                                 "_links": {k: {"href": v} for k, v in links.items()}}}
        else:
            event["payload"] = {"action": "started"} if kind == "WatchEvent" else {"ref": "main", "ref_type": "branch"}
        event["public"] = True
        event["created_at"] = "2024-01-01T12:%02d:%02dZ" % (i * 60 // n, i % 60)
        lines.append(json.dumps(event, separators=(",", ":"), ensure_ascii=False))
    Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")


def measure(path):
    data = Path(path).read_bytes()
    print(f"\n{Path(path).name}: {len(data):,} bytes")
    for label, module, cls in CODECS:
        t_enc, (streams, stats, raw) = best_time(lambda: cls().encode(str(path)))
        assert raw == data
        t_dec, out = best_time(lambda: cls().decode(streams))
        assert out == data, f"{label} does not round-trip {path}"
        blob, _ = module.serialize(streams, preset=9)
        print(f"  {label:<20} encode {mbps(len(data), t_enc):7.1f} MB/s  decode {mbps(len(data), t_dec):7.1f} MB/s"
              f"  structured {stats['structured']:,}/{stats['lines']:,}"
              + (f"  derived {stats['derived']:,}" if "derived" in stats else ""))
        print(size_line(f"{label.split()[0]} packed", len(blob), len(data)))
    print(size_line("xz -9", tool_size(data, "xz", "-9", "-c", "-T1"), len(data)))
    print(size_line("zstd -19", tool_size(data, "zstd", "-19", "-c", "-q"), len(data)))


def main(argv):
    if not CODECS:
        sys.exit("no NDJSON codec module found (build first)")
    if argv:
        for path in argv:
            measure(path)
        return
    for path in corpus_files("json/*.ndjson"):
        measure(path)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "synthetic-events.ndjson")
        synthetic_events(path)
        measure(path)


if __name__ == "__main__":
    main(sys.argv[1:])
