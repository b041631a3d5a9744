"""The suites' view of the real-data folder: the files of corpus/ (or of QZ7_CORPUS),
beside generated files that stand, under their names, for real files whose terms do not
let the repository hold them (corpus/README.md says which and why).

Each stand-in is made from a fixed seed, so its bytes never change (suites pin the
archives of some), and has the shape of the file it stands for: 2,000 lines of the same
messages with the same kinds of fields (users, addresses, ports, process ids, block ids,
times that move forward), the same line ends, and the last line without its line feed
where the original has none."""
import datetime
import random
import shutil
from pathlib import Path

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]


def syslog_time(t):
    """"Dec 10 06:55:46": a syslog time stamp (the day padded with a blank)."""
    return f"{MONTHS[t.month - 1]} {t.day:2d} {t:%H:%M:%S}"


def ctime(t):
    """"Sun Dec 04 04:47:44 2005", as the Apache error log writes it."""
    return f"{DAYS[t.weekday()]} {MONTHS[t.month - 1]} {t.day:02d} {t:%H:%M:%S} {t.year}"


def addresses(rng, n):
    """n distinct IPv4 addresses of the public ranges."""
    seen = []
    while len(seen) < n:
        a = rng.choice([5, 27, 42, 52, 58, 61, 103, 112, 119, 121, 173, 183, 185, 187, 195, 202, 212, 218, 221])
        ip = f"{a}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
        if ip not in seen:
            seen.append(ip)
    return seen


def joined(lines, final_newline):
    return ("\n".join(lines) + ("\n" if final_newline else "")).encode()


# The messages of sshd and its PAM module, in the form of a template catalogue: <*> is a
# field. Every line of sshd_log is one of them.
SSHD_TEMPLATES = [
    "Accepted password for <*> from <*> port <*> ssh2",
    "Connection closed by <*> [preauth]",
    "Did not receive identification string from <*>",
    "Disconnecting: Too many authentication failures for admin [preauth]",
    "Disconnecting: Too many authentication failures for root [preauth]",
    "error: Received disconnect from <*>: <*>: com.jcraft.jsch.JSchException: Auth fail [preauth]",
    "error: Received disconnect from <*>: <*>: No more user authentication methods available. [preauth]",
    "Failed none for invalid user <*> from <*> port <*> ssh2",
    "Failed password for <*> from <*> port <*> ssh2",
    "Failed password for invalid user <*> from <*> port <*> ssh2",
    "fatal: Write failed: Connection reset by peer [preauth]",
    "input_userauth_request: invalid user <*> [preauth]",
    "Invalid user <*> from <*>",
    "message repeated <*> times: [ Failed password for root from <*> port <*>]",
    "PAM <*> more authentication failure; logname= uid=<*> euid=<*> tty=ssh ruser= rhost=<*>",
    "PAM <*> more authentication failures; logname= uid=<*> euid=<*> tty=ssh ruser= rhost=<*>",
    "PAM <*> more authentication failures; logname= uid=<*> euid=<*> tty=ssh ruser= rhost=<*>  user=root",
    "PAM service(sshd) ignoring max retries; <*> > <*>",
    "pam_unix(sshd:auth): authentication failure; logname= uid=<*> euid=<*> tty=ssh ruser= rhost=<*>",
    "pam_unix(sshd:auth): authentication failure; logname= uid=<*> euid=<*> tty=ssh ruser= rhost=<*> user=<*>",
    "pam_unix(sshd:auth): check pass; user unknown",
    "pam_unix(sshd:session): session closed for user <*>",
    "pam_unix(sshd:session): session opened for user <*> by (uid=<*>)",
    "Received disconnect from <*>: <*>: Bye Bye [preauth]",
    "Received disconnect from <*>: <*>: Closed due to user request. [preauth]",
    "Received disconnect from <*>: <*>: disconnected by user",
    "reverse mapping checking getaddrinfo for <*> [<*>] failed - POSSIBLE BREAK-IN ATTEMPT!",
]


def sshd_templates():
    """The catalogue of sshd_log's messages: "EventId,EventTemplate", then E1, E2, ..."""
    return joined(["EventId,EventTemplate"] + [f"E{n},{t}" for n, t in enumerate(SSHD_TEMPLATES, 1)], True)


def sshd_log(lines=2000, seed=1):
    """An OpenSSH server's log: connections of scanners and password guessers (root and
    invalid users, with their PAM failures, repeats and disconnects) and a user's own
    logins, one session per process id."""
    rng = random.Random(seed)
    ips = addresses(rng, 60)
    named = {ip: f"{ip.replace('.', '-')}.dyn.{rng.choice(['pool', 'dsl', 'cust'])}.example-isp.net"
             for ip in ips[:12]}
    invalid = ["admin", "test", "oracle", "support", "user", "ftpuser", "git", "postgres", "ubuntu", "guest",
               "webmaster", "pi", "nagios", "ubnt", "0", "123", "administrator", "backup"]
    system_users = ["uucp", "git", "ftp", "sshd", "mysql"]
    t = datetime.datetime(2016, 12, 10, 6, 55, 46)
    pid = 24200
    out = []

    def rhost(ip):
        return named.get(ip, ip)

    def failure(ip, user=None):
        head = "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
        return head + (f"rhost={rhost(ip)}  user={user}" if user else f"rhost={rhost(ip)} ")

    def root_guesser(ip):
        port = rng.randrange(1024, 65536)
        tries = rng.choice([1, 2, 3, 6, 6, 6])
        msgs = [failure(ip, "root"), f"Failed password for root from {ip} port {port} ssh2"]
        if tries == 6:
            msgs += [f"message repeated 5 times: [ Failed password for root from {ip} port {port}]",
                     "Disconnecting: Too many authentication failures for root [preauth]",
                     f"PAM 5 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost={rhost(ip)}  "
                     "user=root", "PAM service(sshd) ignoring max retries; 6 > 3"]
        else:
            for _ in range(tries - 1):
                msgs += [failure(ip, "root"), f"Failed password for root from {ip} port {port} ssh2"]
            msgs.append(rng.choice([f"Received disconnect from {ip}: 11: Bye Bye [preauth]"] * 4 + [
                f"Received disconnect from {ip}: 11: Closed due to user request. [preauth]",
                f"error: Received disconnect from {ip}: 14: No more user authentication methods available. [preauth]"]))
            if tries > 1:
                word = "failure" if tries == 2 else "failures"
                msgs.append(f"PAM {tries - 1} more authentication {word}; logname= uid=0 euid=0 tty=ssh ruser= "
                            f"rhost={rhost(ip)}  user=root")
        return msgs

    def invalid_user(ip):
        user, port = rng.choice(invalid), rng.randrange(1024, 65536)
        msgs = [f"Invalid user {user} from {ip}", f"input_userauth_request: invalid user {user} [preauth]"]
        if rng.random() < 0.1:
            msgs.append(f"Failed none for invalid user {user} from {ip} port {port} ssh2")
        msgs += ["pam_unix(sshd:auth): check pass; user unknown", failure(ip),
                 f"Failed password for invalid user {user} from {ip} port {port} ssh2"]
        if user == "admin" and rng.random() < 0.3:
            msgs += ["Disconnecting: Too many authentication failures for admin [preauth]",
                     f"PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost={rhost(ip)} "]
        else:
            msgs.append(rng.choice([f"Received disconnect from {ip}: 11: Bye Bye [preauth]",
                                    f"Connection closed by {ip} [preauth]"]))
        return msgs

    def system_user(ip):
        user, port = rng.choice(system_users), rng.randrange(1024, 65536)
        return [failure(ip, user), f"Failed password for {user} from {ip} port {port} ssh2",
                f"Received disconnect from {ip}: 11: Bye Bye [preauth]"]

    def login(ip):
        port = rng.randrange(1024, 65536)
        return [f"Accepted password for ops from {ip} port {port} ssh2",
                "pam_unix(sshd:session): session opened for user ops by (uid=0)",
                f"Received disconnect from {ip}: 11: disconnected by user",
                "pam_unix(sshd:session): session closed for user ops"]

    def brief(ip):
        return [rng.choice([f"Did not receive identification string from {ip}", f"Connection closed by {ip} [preauth]",
                            f"error: Received disconnect from {ip}: 3: com.jcraft.jsch.JSchException: Auth fail "
                            "[preauth]", "fatal: Write failed: Connection reset by peer [preauth]"])]

    kinds = [root_guesser] * 9 + [invalid_user] * 5 + [system_user, brief, brief, login]
    while len(out) < lines:
        ip = rng.choice(ips)
        kind = rng.choice(kinds)
        msgs = kind(ip)
        if ip in named and rng.random() < 0.5:
            msgs.insert(0, f"reverse mapping checking getaddrinfo for {named[ip]} [{ip}] failed - POSSIBLE BREAK-IN "
                           "ATTEMPT!")
        pid += rng.randrange(1, 8)
        t += datetime.timedelta(seconds=rng.randrange(0, 40))
        for m in msgs:
            out.append(f"{syslog_time(t)} LabSZ sshd[{pid}]: {m}")
            t += datetime.timedelta(seconds=rng.choice([0, 0, 1, 2, 3]))
    return joined(out[:lines], False)


def apache_error_log(lines=2000, seed=2):
    """An Apache web server's error log as its mod_jk workers restart: children found in
    their scoreboard slots, the workers' environment and its error states, directory
    listings refused to clients."""
    rng = random.Random(seed)
    clients = addresses(rng, 25)
    t = datetime.datetime(2005, 12, 4, 4, 47, 44)
    child = 6725
    out = []
    while len(out) < lines:
        t += datetime.timedelta(seconds=rng.randrange(1, 300))
        stamp = f"[{ctime(t)}]"
        roll = rng.random()
        if roll < 0.05:
            out.append(f"{stamp} [error] [client {rng.choice(clients)}] Directory index forbidden by rule: /var/www/html/")
            continue
        if roll < 0.07:
            out += [f"{stamp} [error] jk2_init() Can't find child {child + rng.randrange(1, 50)} in scoreboard",
                    f"{stamp} [notice] workerEnv.init() ok /etc/httpd/conf/workers2.properties",
                    f"{stamp} [error] mod_jk child init 1 -2"]
            continue
        for _ in range(rng.randrange(1, 4)):
            child += rng.randrange(1, 40)
            out.append(f"{stamp} [notice] jk2_init() Found child {child} in scoreboard slot {rng.randrange(6, 11)}")
        for _ in range(rng.randrange(1, 3)):
            out += [f"{stamp} [notice] workerEnv.init() ok /etc/httpd/conf/workers2.properties",
                    f"{stamp} [error] mod_jk child workerEnv in error state {rng.randrange(6, 10)}"]
    return joined(out[:lines], False)


def hdfs_log(lines=2000, seed=3):
    """A Hadoop file system's data nodes and name node: blocks received, stored, served,
    replicated and deleted, each named by its 64-bit id."""
    rng = random.Random(seed)
    nodes = [f"10.251.{rng.randrange(30, 130)}.{rng.randrange(1, 255)}" for _ in range(40)]
    t = datetime.datetime(2008, 11, 9, 20, 36, 15)
    out = []

    def block():
        return f"blk_{rng.randrange(-2**63, 2**63)}"

    while len(out) < lines:
        t += datetime.timedelta(seconds=rng.randrange(0, 30))
        head = f"{t:%y%m%d %H%M%S} {rng.randrange(1, 40000) if rng.random() < 0.1 else rng.randrange(1, 40)}"
        blk, src, dst = block(), rng.choice(nodes), rng.choice(nodes)
        size = rng.choice([67108864, 67108864, 67108864, rng.randrange(1000, 67108864)])
        roll = rng.random()
        if roll < 0.55:
            out += [f"{head} INFO dfs.DataNode$DataXceiver: Receiving block {blk} src: /{src}:{rng.randrange(32768, 61000)} "
                    f"dest: /{dst}:50010",
                    f"{head} INFO dfs.DataNode$PacketResponder: Received block {blk} of size {size} from /{src}",
                    f"{head} INFO dfs.FSNamesystem: BLOCK* NameSystem.addStoredBlock: blockMap updated: {dst}:50010 is "
                    f"added to {blk} size {size}",
                    f"{head} INFO dfs.DataNode$PacketResponder: PacketResponder {rng.randrange(3)} for block {blk} "
                    "terminating"]
        elif roll < 0.8:
            sub = rng.randrange(64)
            out += [f"{head} INFO dfs.FSNamesystem: BLOCK* NameSystem.delete: {blk} is added to invalidSet of {dst}:50010",
                    f"{head} INFO dfs.FSDataset: Deleting block {blk} file /mnt/hadoop/dfs/data/current/subdir{sub}/{blk}"]
        elif roll < 0.9:
            out.append(f"{head} INFO dfs.DataNode$DataXceiver: {src}:50010 Served block {blk} to /{dst}")
            if rng.random() < 0.5:
                out.append(f"{head} WARN dfs.DataNode$DataXceiver: {src}:50010:Got exception while serving {blk} to "
                           f"/{dst}:")
        elif roll < 0.97:
            job, task = rng.randrange(200811092030, 200811102359), rng.randrange(2000)
            kind = rng.choice(["rand", "randtxt", "rand5", "randtxt4"])
            out.append(f"{head} INFO dfs.FSNamesystem: BLOCK* NameSystem.allocateBlock: /user/root/{kind}/_temporary/"
                       f"_task_{job}_{rng.randrange(1, 10):04d}_m_{task:06d}_0/part-{task:05d}. {blk}")
        else:
            out.append(f"{head} INFO dfs.DataBlockScanner: Verification succeeded for {blk}")
    return joined(out[:lines], True)


def linux_syslog(lines=2000, seed=4):
    """A Linux host's syslog: PAM failures of sshd guessers (the "; " separated fields),
    su sessions of cron jobs, ftp connections and anonymous logins, Kerberos logins,
    daemons (re)started and a boot's kernel lines (a few lines hold a comma)."""
    rng = random.Random(seed)
    ips = addresses(rng, 40)
    hosts = {ip: rng.choice(["", "", f"host{rng.randrange(100, 999)}.example.net",
                             f"dsl-{ip.replace('.', '-')}.example-isp.net"]) for ip in ips}
    t = datetime.datetime(2005, 6, 14, 15, 16, 1)
    pid = 19930
    out = []

    def line(program, msg):
        out.append(f"{syslog_time(t)} combo {program}: {msg}")

    while len(out) < lines:
        t += datetime.timedelta(seconds=rng.randrange(1, 900))
        pid += rng.randrange(1, 30)
        roll = rng.random()
        ip = rng.choice(ips)
        if roll < 0.35:
            user = rng.choice(["root"] * 6 + ["guest", "test", ""])
            for n in range(rng.randrange(1, 8)):
                if not user:
                    line(f"sshd(pam_unix)[{pid + n}]", "check pass; user unknown")
                tail = f" user={user}" if user else ""
                line(f"sshd(pam_unix)[{pid + n}]", "authentication failure; logname= uid=0 euid=0 tty=NODEVssh "
                     f"ruser= rhost={ip} {tail}")
        elif roll < 0.55:
            for n in range(rng.randrange(1, 6)):
                line(f"ftpd[{pid + n}]", f"connection from {ip} ({hosts[ip]}) at {ctime(t)}")
        elif roll < 0.75:
            user = rng.choice(["news", "cyrus"])
            line(f"su(pam_unix)[{pid}]", f"session opened for user {user} by (uid=0)")
            line(f"su(pam_unix)[{pid}]", f"session closed for user {user}")
            if rng.random() < 0.4:
                line("logrotate", "ALERT exited abnormally with [1]")
        elif roll < 0.82:
            user = rng.choice(["test", "root"])
            line(f"sshd(pam_unix)[{pid}]", f"session opened for user {user} by (uid=508)")
            line(f"sshd(pam_unix)[{pid}]", f"session closed for user {user}")
        elif roll < 0.9:
            line(f"klogind[{pid}]", rng.choice(["Kerberos authentication failed",
                                                f"Authentication failed from {ip} ({ip}): Software caused connection "
                                                "abort"]))
        elif roll < 0.94:
            line(f"named[{pid}]", "notify question section contains no SOA")
        elif roll < 0.96:
            for n in range(2):
                line(f"ftpd[{pid + n}]", f"ANONYMOUS FTP LOGIN FROM {ip},  (anonymous)")
        elif roll < 0.995:
            line("cups", "cupsd shutdown succeeded")
            line("cups", "cupsd startup succeeded")
            line("syslogd 1.4.1", "restart.")
        else:
            line("syslog", "syslogd startup succeeded")
            line("kernel", "klogd 1.4.1, log source = /proc/kmsg started.")
            line("kernel", f"  DMA zone: 4096 pages, LIFO batch:{rng.randrange(1, 3)}")
            line("kernel", f"  Normal zone: {rng.randrange(20000, 30000)} pages, LIFO batch:6")
            line("kernel", "Using tsc for high-res timesource")
    return joined(out[:lines], False)


# The index's level at the start of each year, and at the end of the file: its path from
# one to the next is made up around the line between them.
INDEX_LEVELS = [(datetime.date(2000 + n, 1, 3), level) for n, level in enumerate(
    [1455, 1320, 1150, 880, 1110, 1210, 1250, 1415, 1450, 930, 1130, 1270, 1280, 1460, 1830, 2060, 2010, 2260,
     2700, 2500, 3230])] + [(datetime.date(2020, 4, 17), 2870)]


def index_prices(seed=5):
    """Daily prices of a stock index from 2000-01-03 to 2020-04-17 (the weekdays the
    market opened, about 5,100): date, open, high, low, close, adjusted close (figures of
    single precision, written with six decimals) and volume; the first day's figures are
    the index's own, the others made up around its level of each year; the last line
    without its line feed."""
    import math
    import struct

    rng = random.Random(seed)

    def single(x):
        return f"{struct.unpack('f', struct.pack('f', x))[0]:.6f}"

    def level(day):
        for (d0, l0), (d1, l1) in zip(INDEX_LEVELS, INDEX_LEVELS[1:]):
            if d0 <= day <= d1:
                return l0 * (l1 / l0) ** ((day - d0).days / (d1 - d0).days)
        return INDEX_LEVELS[-1][1]

    rows = ["date,open,high,low,close,adjclose,volume",
            "2000-01-03,1469.250000,1478.000000,1438.359985,1455.219971,1455.219971,931800000"]
    close, drift = 1455.219971, 0.0
    day, end = datetime.date(2000, 1, 4), datetime.date(2020, 4, 17)
    while day <= end:
        if day.weekday() < 5 and rng.random() > 0.036:  # about nine holidays a year
            drift = 0.97 * drift + rng.gauss(0, 0.012)
            open_ = close * (1 + rng.gauss(0, 0.002))
            close = level(day) * math.exp(drift)
            high = max(open_, close) * (1 + abs(rng.gauss(0, 0.005)))
            low = min(open_, close) * (1 - abs(rng.gauss(0, 0.005)))
            volume = int(1e9 * (1 + (day.year - 2000) * 0.15) * math.exp(rng.gauss(0, 0.25))) // 10000 * 10000
            rows.append(f"{day},{single(open_)},{single(high)},{single(low)},{single(close)},{single(close)},{volume}")
        day += datetime.timedelta(days=1)
    return "\n".join(rows).encode()


# The stand-ins, by their path in the view.
STAND_INS = {
    "logs/OpenSSH_2k.log": sshd_log,
    "logs/OpenSSH_2k.log_templates.csv": sshd_templates,
    "logs/Apache_2k.log": apache_error_log,
    "logs/HDFS_2k.log": hdfs_log,
    "logs/Linux_2k.log": linux_syslog,
    "csv/sp500-2000.csv": index_prices,
}


def corpus_view(source, folder):
    """Fills folder with a copy of the files under source and the stand-ins, all
    read-only (a test writes its own files elsewhere); returns folder."""
    source, folder = Path(source), Path(folder)
    for path in sorted(source.rglob("*")):
        if path.is_file() and path.relative_to(source).as_posix() not in STAND_INS:
            target = folder / path.relative_to(source)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target)
    for name, make in STAND_INS.items():
        target = folder / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(make())
    for path in folder.rglob("*"):
        if path.is_file():
            path.chmod(0o444)
    return folder
