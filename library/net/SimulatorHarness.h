/*
 * Spawns a Node child with pipes on its standard input and output, and learns its addresses from
 * the one JSON line it prints at start. The getters read that parsed line, and the control calls
 * send HTTP requests to the address it names. The child's life hangs on the input pipe: the
 * constructor keeps the write end open and the destructor closes it.
 */
#pragma once
// Test support: a real platform simulator (tools/platform-sim) in a child
// process on a free loopback port, and its control interface.

#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

#ifndef QUORIN_SOURCE_DIR
#error "QUORIN_SOURCE_DIR must name the source tree"
#endif

namespace Rovanel::testing {

class Simulator {
 public:
  explicit Simulator(std::vector<std::string> extraArgs = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; a copy of in[1] there would
    // stop its input from ever closing. The duplicates made on 0 and 1 below lose the flag and
    // survive.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"node", std::string(QUORIN_SOURCE_DIR) + "/tools/platform-sim/sim.js",
                                     "--exit-with-stdin"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's write end gone, a child that dies early gives end of file below instead of
    // a read that blocks for ever.
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    info_.Parse(line.c_str());
    // A child that printed nothing leaves an empty line, which parses to no object and throws
    // here.
    if (!info_.IsObject() || !info_.HasMember("url")) throw std::runtime_error("simulator did not start: " + line);
  }

  ~Simulator() {
    close(stdin_);  // the simulator leaves when its standard input closes
    int status = 0;
    // Up to 50 polls 20 ms apart give about one second to leave; after that it is killed and
    // reaped.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

  std::string Text(const char* key) const {
    return info_.HasMember(key) && info_[key].IsString() ? info_[key].GetString() : "";
  }
  std::string Url() const { return Text("url"); }
  std::string AdminUrl() const { return Text("adminUrl"); }
  std::string RvsUrl() const { return Text("rvsUrl"); }
  std::string BuildInfoUrl() const { return Text("buildInfoUrl"); }
  std::string CaFile() const { return Text("caFile"); }
  std::string Pin() const { return Text("pin"); }
  std::string CertSha256() const { return Text("certSha256"); }
  int Port() const { return info_["port"].GetInt(); }

  // One control call; the reply's body.
  std::string Control(const char* method, const std::string& name, const std::string& body = "") const {
    CURL* easy = curl_easy_init();
    std::string url = Text("controlUrl") + name, reply;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(easy, CURLOPT_CAINFO, CaFile().c_str());
    // libcurl keeps only the pointer to the body, which outlives the transfer here. The custom
    // method still replaces the POST this option implies.
    if (!body.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // Only transfer failures throw; an HTTP error status returns its body like any reply.
    if (code != CURLE_OK) throw std::runtime_error("control call failed: " + url);
    return reply;
  }

  void Fixture(const std::string& json) const { Control("POST", "fixtures", json); }
  void Fault(const std::string& json) const { Control("POST", "faults", json); }
  void Reset() const { Control("POST", "reset"); }
  // The version goes in as raw JSON: 7 gives {"version":7}, while a string must bring its own
  // quotes.
  void SetVersion(const std::string& version) const { Control("PUT", "version", "{\"version\":" + version + "}"); }

  // The request log: every entry since the last call of ClearLog.
  rapidjson::Document Log(const std::string& path = "") const {
    rapidjson::Document doc;
    doc.Parse(Control("GET", path.empty() ? "log" : "log?path=" + path).c_str());
    return doc;
  }
  void ClearLog() const { Control("DELETE", "log"); }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  rapidjson::Document info_;
};

}  // namespace Rovanel::testing
