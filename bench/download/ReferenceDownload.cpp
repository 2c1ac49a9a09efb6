// The download's same-work reference: what a bare client does to fetch the
// same chunks and leave the same files. Transfers on one libcurl multi handle
// on one thread (at most 64 at once, one GET per chunk); each body, once it
// has arrived, goes to a pool that decrypts (AES-256 in counter mode), inflates
// (zlib), checks its SHA-224 and writes it at its offset, with the same
// libraries the library uses (libcurl, OpenSSL's libcrypto, zlib).
//
// usage: download_reference MANIFEST CA_FILE [discard]
// With discard the bodies are counted and dropped, not kept, decoded or
// written: what the transfer thread costs without keeping the bytes.
// MANIFEST: one line per file, "F <path> <size>", then one per chunk,
// "C <url> <file number> <offset> <plain size> <stored size> <sha224> <key hex|-> <iv hex|-> <inflate 0|1>".
// Prints one JSON line: seconds, the transfer thread's CPU seconds, the peak
// resident memory, the stored bytes fetched and whether every chunk checked.

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace {

// One C line of the manifest. file counts the F lines from 0 and indexes the descriptors; sha is
// the digest of the plain bytes; an empty key means the body isn't encrypted.
struct Chunk {
  std::string url;
  size_t file = 0;
  uint64_t offset = 0, plain = 0, stored = 0;
  std::string sha;
  std::vector<unsigned char> key, iv;
  bool inflate = false;
};

// One of the reusable transfer slots. OnBody fills body on the transfer thread, then main moves it
// into a pool job, after which the slot can take another chunk.
struct Transfer {
  const Chunk* chunk = nullptr;
  std::vector<unsigned char> body;
  uint64_t dropped = 0;
  bool discard = false;
  CURL* easy = nullptr;
};

// "0aFF" gives 10, 255. A lone last digit is dropped, and "-" gives an empty vector.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper-case digits, and Decode compares the text exactly, so the manifest's digests must be upper
// case too.
std::string Sha224Hex(const unsigned char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha224(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// First-in, first-out job queue. The destructor doesn't drop queued jobs: a worker leaves only
// when the queue is empty, so destroying the pool waits for every submitted job.
class Pool {
 public:
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) mThreads.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Set under the mutex so that a worker between testing the condition and going to sleep
      // can't miss the wake-up.
      mStop = true;
    }
    mWake.notify_all();
    for (std::thread& thread : mThreads) thread.join();
  }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mJobs.push_back(std::move(job));
    }
    mWake.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mWake.wait(lock, [this] { return mStop || !mJobs.empty(); });
        // An empty queue here means mStop is set; with jobs left, a stopping worker carries on.
        if (mJobs.empty()) return;
        job = std::move(mJobs.front());
        mJobs.pop_front();
      }
      job();
    }
  }
  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mJobs;
  bool mStop = false;
  std::vector<std::thread> mThreads;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer.discard) {
    transfer.dropped += bytes;
    return bytes;
  }
  // Returning less than was offered makes libcurl abort the transfer. With 100 stored bytes
  // expected and 90 held, 20 more would make 110 and are refused. A body that ends too short
  // passes here and is left to Decode.
  if (transfer.body.size() + bytes > transfer.chunk->stored) return 0;
  transfer.body.insert(transfer.body.end(), data, data + bytes);
  return bytes;
}

// Decrypt, inflate, hash, write; false when the chunk does not check.
bool Decode(const Chunk& chunk, std::vector<unsigned char>& body, std::vector<unsigned char>& plain, int fd) {
  if (!chunk.key.empty()) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int out = 0;
    // Counter mode needs no padding, so the output is as long as the input: body is decrypted in
    // place and no final call is needed.
    const bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_ctr(), nullptr, chunk.key.data(), chunk.iv.data()) == 1 &&
                    EVP_DecryptUpdate(context, body.data(), &out, body.data(), static_cast<int>(body.size())) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) return false;
  }
  const unsigned char* bytes = body.data();
  size_t length = body.size();
  if (chunk.inflate) {
    plain.resize(chunk.plain);
    uLongf produced = static_cast<uLongf>(plain.size());
    // Output beyond chunk.plain makes uncompress fail; less than that shows in produced and fails
    // the length test below.
    if (uncompress(plain.data(), &produced, body.data(), static_cast<uLong>(body.size())) != Z_OK) return false;
    bytes = plain.data();
    length = produced;
  }
  if (length != chunk.plain || Sha224Hex(bytes, length) != chunk.sha) return false;
  // pwrite may write less than asked, hence the loop. It carries its own offset, so pool threads
  // can share one descriptor without moving a common file position.
  for (size_t done = 0; done < length;) {
    const ssize_t n = pwrite(fd, bytes + done, length - done, static_cast<off_t>(chunk.offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// CPU time of the calling thread, from the first field, in nanoseconds. main has to call it itself
// to measure the transfers without the pool's work.
double ThreadCpuSeconds() {
  std::ifstream stat("/proc/thread-self/schedstat");
  double ns = 0;
  stat >> ns;
  return ns / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "discard")) {
    std::fprintf(stderr, "usage: download_reference MANIFEST CA_FILE [discard]\n");
    return 2;
  }
  const bool discard = argc == 4;
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  std::vector<Chunk> chunks;
  {
    std::ifstream manifest(argv[1]);
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind == "F") {
        std::string path;
        uint64_t size = 0;
        fields >> path >> size;
        paths.push_back(path);
        sizes.push_back(size);
      } else if (kind == "C") {
        Chunk chunk;
        std::string key, iv;
        int inflate = 0;
        fields >> chunk.url >> chunk.file >> chunk.offset >> chunk.plain >> chunk.stored >> chunk.sha >> key >> iv >> inflate;
        chunk.key = FromHex(key);
        chunk.iv = FromHex(iv);
        // The cipher reads a 16-byte counter block, so a shorter value, or the empty one from "-",
        // is padded with zeros.
        chunk.iv.resize(16);
        chunk.inflate = inflate != 0;
        chunks.push_back(std::move(chunk));
      }
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ThreadCpuSeconds();
  // The files, sized before anything is written.
  std::vector<int> fds;
  for (size_t i = 0; i < paths.size(); ++i) {
    const int fd = open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // At full size from the start, each file takes its chunks in whatever order they finish.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizes[i])) != 0) {
      std::perror(paths[i].c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency() - 1);
  std::atomic<bool> allGood{true};
  std::atomic<size_t> outstanding{0};
  std::mutex shelfMutex;
  std::vector<std::vector<unsigned char>> shelf;  // bodies and plain buffers for reuse
  // Called from the transfer thread and from pool jobs, hence the mutex. clear keeps the capacity,
  // so a reused buffer that is large enough needs no new allocation.
  auto take = [&] {
    std::lock_guard<std::mutex> lock(shelfMutex);
    if (shelf.empty()) return std::vector<unsigned char>();
    std::vector<unsigned char> buffer = std::move(shelf.back());
    shelf.pop_back();
    buffer.clear();
    return buffer;
  };
  auto give = [&](std::vector<unsigned char>&& buffer) {
    std::lock_guard<std::mutex> lock(shelfMutex);
    if (shelf.size() < 256) shelf.push_back(std::move(buffer));
  };
  uint64_t fetched = 0;
  {
    // The end of this block joins the pool, so decoding and writing are finished before the
    // descriptors are closed and the time is taken.
    Pool pool(threads);
    // Must not be resized: idle and libcurl hold pointers to the elements.
    std::vector<Transfer> transfers(64);
    std::vector<Transfer*> idle;
    for (Transfer& transfer : transfers) {
      transfer.easy = curl_easy_init();
      idle.push_back(&transfer);
    }
    size_t next = 0, running = 0;
    while (next < chunks.size() || running > 0) {
      while (next < chunks.size() && !idle.empty()) {
        Transfer* transfer = idle.back();
        idle.pop_back();
        transfer->chunk = &chunks[next++];
        transfer->discard = discard;
        transfer->dropped = 0;
        transfer->body = take();
        transfer->body.reserve(transfer->chunk->stored);
        CURL* easy = transfer->easy;
        curl_easy_setopt(easy, CURLOPT_URL, transfer->chunk->url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, argv[2]);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_multi_add_handle(multi, easy);
        ++running;
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        // To libcurl a 404 with a body is a completed transfer, so the HTTP status is looked at as
        // well.
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi, message->easy_handle);
        --running;
        if (message->data.result != CURLE_OK || status != 200) {
          std::fprintf(stderr, "%s: %s (%ld)\n", transfer->chunk->url.c_str(), curl_easy_strerror(message->data.result), status);
          allGood = false;
        } else if (discard) {
          fetched += transfer->dropped;
        } else {
          fetched += transfer->body.size();
          const Chunk* chunk = transfer->chunk;
          ++outstanding;
          // chunk, fd and the body are held by value since the slot may start another chunk before
          // this job runs. The other captures outlive the pool. mutable lets the job decrypt the
          // body in place and give it back.
          pool.Submit([&, chunk, body = std::move(transfer->body), fd = fds[chunk->file]]() mutable {
            std::vector<unsigned char> plain = take();
            if (!Decode(*chunk, body, plain, fd)) allGood = false;
            give(std::move(body));
            give(std::move(plain));
            --outstanding;
          });
        }
        idle.push_back(transfer);
      }
      // Sleeps only when nothing can be started: the chunks are all handed out or all 64 slots are
      // busy. Otherwise the loop goes straight back to fill the free slots. The wait ends on
      // socket activity or after 100 ms.
      if (running > 0 && (next >= chunks.size() || idle.empty())) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (Transfer& transfer : transfers) curl_easy_cleanup(transfer.easy);
  }
  for (int fd : fds) close(fd);
  const double transferCpu = ThreadCpuSeconds() - cpuStart;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_multi_cleanup(multi);
  // VmHWM is given in kB, so 204800 prints as 200.0; -1 means the line wasn't found.
  double peak = -1;
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) peak = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  // bytes counts the stored bytes of the transfers that succeeded. With discard, checked speaks
  // for the transfers alone, as no digest is computed.
  std::printf("{\"seconds\":%.4f,\"pumpCpu\":%.4f,\"peakRssMiB\":%.1f,\"bytes\":%llu,\"checked\":%s}\n", seconds,
              transferCpu, peak, static_cast<unsigned long long>(fetched),
              allGood ? "true" : "false");
  return allGood ? 0 : 1;
}
