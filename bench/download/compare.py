#!/usr/bin/env python3
"""The download road measured side by side, the server not the limit.

The simulator builds the catalogue and writes the stored chunks to a folder;
Debian's nginx (4 workers, TLS 1.3) serves that folder as the content storage
the catalogue names. Then, for random content and for slices of real binaries
from Debian's packages, in alternating rounds (each round in another order):

  library    one whole branch download through the library (download_bench)
  curl-null  curl --parallel --parallel-max 64, the same chunk URLs, to /dev/null
  curl-disk  the same, each chunk written to a file
  reference  download_reference: libcurl multi on one thread, decrypt,
             inflate, hash and write on a pool, the same libraries

Every run's bytes are checked (the library and the reference check every
chunk's digest and the library every file's; curl's byte counts and status
codes, and curl-disk's files against the stored ones). Before the rounds, one
curl against two at once shows that the server is not the limit. Prints each
run, then min/median/max of the ratios, the load average beside every run,
the library's peak resident memory and a paused download's CPU.

usage: compare.py --build DIR [--random-mib N] [--binary-mib N] [--rounds N]
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIB = 1 << 20
CHUNK = MIB
SPREAD = [0.25, 0.625, 1.0, 1.375, 1.75]
KEY = hashlib.sha256(b'bench key').hexdigest()
IV = hashlib.sha256(b'bench iv').hexdigest()


def loadavg():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def sizes_for(total, files):
    per = total // files
    out, given = [], 0
    for i in range(files):
        size = int(per * SPREAD[i % 5])
        if i + 1 == files or given + size > total:
            size = total - given
        if size <= 0:
            break
        out.append(size)
        given += size
    return out


def binary_stream():
    """Real binaries from Debian's packages (ELF files and static archives), each once."""
    seen_inodes, seen_digests = set(), set()
    for root in ('/usr/lib', '/usr/bin', '/usr/sbin', '/usr/libexec'):
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(folder, name)
                try:
                    st = os.lstat(path)
                    if not os.path.isfile(path) or os.path.islink(path) or st.st_size < 4096:
                        continue
                    if (st.st_dev, st.st_ino) in seen_inodes:
                        continue
                    seen_inodes.add((st.st_dev, st.st_ino))
                    with open(path, 'rb') as f:
                        data = f.read()
                except OSError:
                    continue
                if not (data.startswith(b'\x7fELF') or data.startswith(b'!<arch>\n')):
                    continue
                digest = hashlib.sha1(data).digest()
                if digest in seen_digests:
                    continue
                seen_digests.add(digest)
                yield data


def make_binaries(folder, total, files):
    os.makedirs(folder)
    stream = binary_stream()
    pending = bytearray()
    made = 0
    for i, size in enumerate(sizes_for(total, files)):
        while len(pending) < size:
            try:
                pending += next(stream)
            except StopIteration:
                return made
        with open(os.path.join(folder, f'b{i}.bin'), 'wb') as f:
            f.write(pending[:size])
        del pending[:size]
        made += size
    return made


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.procs = []
        self.work = tempfile.mkdtemp(prefix='download-bench-')
        os.chmod(self.work, 0o755)  # nginx's workers run as nobody and read the store

    def cleanup(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    # ---- the servers ----
    def start(self):
        a = self.args
        random_files = max(1, int(a.random_mib * a.files_per_mib))
        depots = {}
        products = []

        def product(pid, files=None, folder=None):
            depot = {'id': pid * 1000 + 1, 'properties_id': pid * 10 + 5, 'bytes_per_chunk': CHUNK,
                     'key': KEY, 'iv': IV}
            if folder:
                depot['folder'] = folder
            else:
                depot['files'] = files
            depots[pid] = depot
            products.append({'id': pid, 'entitlement': pid * 10, 'branches': [{'id': pid * 10 + 1, 'build': pid * 100 + 1}],
                             'builds': [{'id': pid * 100 + 1, 'depots': [depot]}]})

        product(7, files=[{'name': f'data/r{i}.bin', 'size': s, 'seed': f'r{i}'}
                          for i, s in enumerate(sizes_for(a.random_mib * MIB, random_files))])
        print(f'slicing {a.binary_mib} MiB of real binaries...', file=sys.stderr, flush=True)
        self.binary_bytes = make_binaries(self.path('binaries'), a.binary_mib * MIB,
                                          max(1, int(a.binary_mib * a.files_per_mib)))
        product(8, folder='binaries')
        product(9, files=[{'name': f'p{i}.bin', 'size': s, 'seed': f'p{i}'} for i, s in enumerate(sizes_for(64 * MIB, 32))])
        with open(self.path('catalogue.json'), 'w') as f:
            json.dump({'products': products}, f)
        self.depots = depots
        self.nginx_port = free_port()
        store = self.path('store')
        os.makedirs(store, mode=0o755)
        print(f'building the catalogue ({a.random_mib} MiB random, {self.binary_bytes // MIB} MiB of binaries)...',
              file=sys.stderr, flush=True)
        sim = subprocess.Popen(['node', os.path.join(TOP, 'tools/platform-sim/sim.js'), '--catalogue',
                                self.path('catalogue.json'), '--storage-dir', store, '--storage-url',
                                f'https://127.0.0.1:{self.nginx_port}/', '--cert-dir', self.path('certs'),
                                '--max-content-mib', str(a.random_mib + a.binary_mib + 64), '--log-limit', '100',
                                '--exit-with-stdin'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(sim)
        line = sim.stdout.readline()
        if not line:
            raise SystemExit('the simulator did not start')
        self.sim = json.loads(line)
        self.tls = ssl.create_default_context(cafile=self.sim['caFile'])
        self.start_nginx(store)
        self.chunks = {pid: self.chunk_list(pid) for pid in (7, 8)}

    def start_nginx(self, store):
        prefix = self.path('nginx')
        os.makedirs(os.path.join(prefix, 'logs'))
        certs = self.path('certs')
        conf = os.path.join(prefix, 'nginx.conf')
        with open(conf, 'w') as f:
            f.write(f'''worker_processes 4;
error_log {prefix}/logs/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.nginx_port} ssl;
    ssl_certificate {certs}/server.pem;
    ssl_certificate_key {certs}/server.key;
    ssl_protocols TLSv1.3;
    root {store};
    location / {{ }}
  }}
}}
''')
        nginx = subprocess.Popen(['nginx', '-p', prefix, '-c', conf, '-g', 'daemon off;'])
        self.procs.append(nginx)
        for _ in range(200):
            try:
                socket.create_connection(('127.0.0.1', self.nginx_port), 0.2).close()
                return
            except OSError:
                if nginx.poll() is not None:
                    raise SystemExit('nginx did not start')
                time.sleep(0.05)
        raise SystemExit('nginx does not listen')

    def fetch_json(self, url):
        with urllib.request.urlopen(url, context=self.tls) as reply:
            return json.loads(reply.read())

    def chunk_list(self, pid):
        """(url, file number, offset, plain size, stored size, sha) of every chunk, and the files."""
        tree = self.fetch_json(f"{self.sim['buildInfoUrl']}projects/{pid}/builds/{pid * 100 + 1}/tree/.json")
        storage = tree['storage_url']
        assert storage.startswith(f'https://127.0.0.1:{self.nginx_port}/'), storage
        depot = tree['depot_list'][0]
        files, chunks, seen, shared = [], [], set(), 0
        for number, f in enumerate(depot['file_list']):
            files.append((f['name'], f['file_size']))
            for c in f['chunk_list']:
                offset = c['index'] * CHUNK
                plain = min(CHUNK, f['file_size'] - offset)
                if c['sha'] in seen:
                    shared += 1
                    continue
                seen.add(c['sha'])
                url = f"{storage}{pid}/{self.depots[pid]['properties_id']}/{c['sha']}"
                chunks.append((url, number, offset, plain, c['chunk_size'], c['sha']))
        if shared:
            print(f'product {pid}: {shared} places share a chunk with another (fetched once)', file=sys.stderr)
        return {'files': files, 'chunks': chunks, 'stored': sum(c[4] for c in chunks),
                'content': sum(size for _, size in files)}

    # ---- the contenders ----
    def run_library(self, pid, mode='round'):
        folder = tempfile.mkdtemp(dir=self.work)
        s = self.sim
        try:
            profile = ['perf', 'record', '-q', '-F', '999', '--call-graph', os.environ.get('BENCH_CALL_GRAPH', 'fp'), '-o', f'{self.args.profile}.{pid}', '--'] if self.args.profile else []
            out = subprocess.run(profile + [os.path.join(self.build, 'bench/download/download_bench'), mode, str(pid),
                                  str(pid * 10 + 1), folder, s['url'], s['adminUrl'], s['buildInfoUrl'], s['rvsUrl'],
                                  s['caFile'], s['pin']], capture_output=True, text=True)
            if out.returncode != 0:
                raise SystemExit(f'library {mode} failed ({out.returncode}): {out.stdout} {out.stderr[-2000:]}')
            if self.args.threads:
                print(out.stderr, file=sys.stderr)
            return json.loads(out.stdout.strip().splitlines()[-1])
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def curl(self, pid, to_disk, urls=None):
        """One curl --parallel over the chunk URLs; (seconds, cpu seconds, bytes), every byte checked."""
        listed = self.chunks[pid]['chunks'] if urls is None else urls
        folder = tempfile.mkdtemp(dir=self.work)
        config = os.path.join(folder, 'curl.cfg')
        with open(config, 'w') as f:
            for c in listed:
                f.write(f'url = "{c[0]}"\noutput = "{os.path.join(folder, c[5]) if to_disk else "/dev/null"}"\n')
        try:
            start = time.monotonic()
            proc = subprocess.Popen(['curl', '--silent', '--show-error', '--no-progress-meter', '--fail', '--parallel', '--parallel-max', '64',
                                     '--cacert', self.sim['caFile'], '--write-out', '%{http_code} %{size_download}\\n',
                                     '--config', config], stdout=subprocess.PIPE, text=True)
            output = proc.stdout.read()
            _, status, usage = os.wait4(proc.pid, 0)
            seconds = time.monotonic() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
            lines = output.split()
            codes, sizes = lines[0::2], [int(x) for x in lines[1::2]]
            expected = sum(c[4] for c in listed)
            if proc.returncode != 0 or codes.count('200') != len(listed) or sum(sizes) != expected:
                raise SystemExit(f'curl: exit {proc.returncode}, {codes.count("200")}/{len(listed)} answered, '
                                 f'{sum(sizes)} of {expected} bytes')
            if to_disk:
                for c in listed:
                    stored = os.path.join(self.path('store'), c[0].split('/', 3)[3])
                    with open(os.path.join(folder, c[5]), 'rb') as got, open(stored, 'rb') as want:
                        if got.read() != want.read():
                            raise SystemExit(f'curl wrote another {c[5]}')
            return {'seconds': seconds, 'cpu': usage.ru_utime + usage.ru_stime, 'bytes': expected}
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def run_reference(self, pid, discard=False):
        folder = tempfile.mkdtemp(dir=self.work)
        listed = self.chunks[pid]
        manifest = os.path.join(folder, 'manifest')
        with open(manifest, 'w') as f:
            for number, (name, size) in enumerate(listed['files']):
                f.write(f'F {os.path.join(folder, "f" + str(number))} {size}\n')
            for url, number, offset, plain, stored, sha in listed['chunks']:
                f.write(f'C {url} {number} {offset} {plain} {stored} {sha} {KEY} {IV} 1\n')
        try:
            out = subprocess.run([os.path.join(self.build, 'bench/download/download_reference'), manifest,
                                  self.sim['caFile']] + (['discard'] if discard else []), capture_output=True, text=True)
            result = json.loads(out.stdout.strip().splitlines()[-1]) if out.stdout.strip() else {}
            if out.returncode != 0 or not result.get('checked') or result.get('bytes') != listed['stored']:
                raise SystemExit(f'reference failed ({out.returncode}): {out.stdout} {out.stderr[-2000:]}')
            return result
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # ---- the measurements ----
    def server_check(self, rounds=2):
        print('\n== the server is not the limit: one curl against two at once (random content, to /dev/null)')
        urls = self.chunks[7]['chunks']
        stored = self.chunks[7]['stored']
        for r in range(rounds):
            for kind in (('one', 'two') if r % 2 == 0 else ('two', 'one')):
                load = loadavg()
                if kind == 'one':
                    one = self.curl(7, False, urls)
                    print(f'  one curl:   {stored / MIB / one["seconds"]:7.1f} MiB/s   (load {load})', flush=True)
                else:
                    start = time.monotonic()
                    from concurrent.futures import ThreadPoolExecutor
                    with ThreadPoolExecutor(2) as pool:
                        runs = list(pool.map(lambda _: self.curl(7, False, urls), range(2)))
                    seconds = time.monotonic() - start
                    print(f'  two curls:  {2 * stored / MIB / seconds:7.1f} MiB/s together   (load {load})', flush=True)

    def rounds(self, pid, label):
        listed = self.chunks[pid]
        stored, content = listed['stored'], listed['content']
        gib = stored / (1 << 30)
        print(f'\n== {label}: {content / MIB:.0f} MiB of content in {len(listed["files"])} files, '
              f'{len(listed["chunks"])} chunks, {stored / MIB:.0f} MiB stored')
        order = ['library', 'curl-null', 'curl-disk', 'reference']
        results = {k: [] for k in order}
        for r in range(self.args.rounds):
            turn = order[r % 4:] + order[:r % 4]
            if r % 2:
                turn.reverse()
            for who in turn:
                load = loadavg()
                if who == 'library':
                    x = self.run_library(pid)
                    cpu = x['pumpCpu']
                    extra = (f'  pump {cpu / gib:.2f} s/GiB, {x["pumpFaults"] / gib:.0f} page faults/GiB'
                             f'  peak RSS {x["peakRssMiB"]:.0f} MiB')
                    assert x['bytes'] == stored, (x['bytes'], stored)
                elif who == 'reference':
                    x = self.run_reference(pid)
                    cpu = x['pumpCpu']
                    extra = f'  transfer thread {cpu / gib:.2f} s/GiB  peak RSS {x["peakRssMiB"]:.0f} MiB'
                else:
                    x = self.curl(pid, who == 'curl-disk')
                    cpu = x['cpu']
                    extra = f'  CPU {cpu / gib:.2f} s/GiB'
                x['cpuPerGiB'] = cpu / gib
                x['load'] = load
                results[who].append(x)
                print(f'  round {r + 1} {who:9} {x["seconds"]:7.2f} s {stored / MIB / x["seconds"]:7.1f} MiB/s'
                      f'{extra}   (load {load})', flush=True)
        lib = results['library']

        def ratios(name, values):
            print(f'  {name:44} min {min(values):.2f}  median {statistics.median(values):.2f}  max {max(values):.2f}')

        print(f'  -- {label}: ratios per round (library rate / other rate; CPU: library pump / curl)')
        ratios('library / curl to /dev/null', [c['seconds'] / l['seconds'] for l, c in zip(lib, results['curl-null'])])
        ratios('library / same-work reference', [c['seconds'] / l['seconds'] for l, c in zip(lib, results['reference'])])
        ratios('library / curl writing to disk', [c['seconds'] / l['seconds'] for l, c in zip(lib, results['curl-disk'])])
        ratios('pump CPU per GiB / curl CPU per GiB', [l['cpuPerGiB'] / c['cpuPerGiB'] for l, c in zip(lib, results['curl-null'])])
        print(f'  library rate of content: median {content / MIB / statistics.median(l["seconds"] for l in lib):.0f} MiB/s;'
              f' peak RSS max {max(l["peakRssMiB"] for l in lib):.0f} MiB;'
              f' loads {", ".join(x["load"].split()[0] for x in lib)}')

    def copy_cost(self, pid, rounds=3):
        """The transfer thread with the bodies kept (as the decode needs them) and dropped."""
        gib = self.chunks[pid]['stored'] / (1 << 30)
        print(f'\n== what keeping the bodies costs the transfer thread (the reference, product {pid})')
        for r in range(rounds):
            for discard in ((False, True) if r % 2 == 0 else (True, False)):
                load = loadavg()
                x = self.run_reference(pid, discard)
                print(f'  {"dropped" if discard else "kept   "}  {x["seconds"]:6.2f} s  transfer thread '
                      f'{x["pumpCpu"] / gib:.2f} s/GiB   (load {load})', flush=True)

    def paused(self):
        load = loadavg()
        x = self.run_library(9, 'paused')
        print(f'\n== a paused download: {x["pausedCorePercent"]:.3f} % of a core over {x["seconds"]:.1f} s, '
              f'stayed paused: {x["stayedPaused"]}   (load {load})')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--random-mib', type=int, default=4096, help='0: binaries only')
    parser.add_argument('--binary-mib', type=int, default=4096)
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--files-per-mib', type=float, default=1.5)
    parser.add_argument('--skip-server-check', action='store_true')
    parser.add_argument('--threads', action='store_true', help="print the CPU of each of the library's threads")
    parser.add_argument('--profile', help='record the library rounds with perf into FILE.<product> (the last round '
                        'stays; BENCH_CALL_GRAPH=dwarf,8192 for call stacks)')
    args = parser.parse_args()
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.start()
        print(f'machine: {os.cpu_count()} cores; nginx 4 workers, TLS 1.3; load average at start {loadavg()}')
        if not args.skip_server_check:
            bench.server_check()
        if args.random_mib > 0:
            bench.rounds(7, 'random content')
        bench.rounds(8, 'real binaries (compressible)')
        if args.random_mib > 0:
            bench.copy_cost(7)
        bench.paused()
    finally:
        bench.cleanup()


if __name__ == '__main__':
    main()
