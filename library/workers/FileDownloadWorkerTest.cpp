// The single-file download through ProductManager::DownloadFile against the
// simulator over HTTPS: the file-name table (query and fragment dropped,
// empty, "." and ".." refused before anything is fetched), schemes other than
// http and https refused, a redirect to plain http refused, a same-origin
// redirect followed, a failed transfer leaving no file, and the reply kept in
// the task without a target folder.

#include "workers/FileDownloadWorker.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "catalogue/LibraryTestSupport.h"

namespace Rovanel {
namespace {

using namespace testing;
using testing_tasks::kWatchdog;

// Collects the outcome of one task: the callback's result in the log and a copy of the reply,
// taken inside the callback.
struct Ended {
  testing_tasks::CallbackLog log;
  std::string reply;

  static void Record(unsigned handle, EProductErrorCode result, void* self) {
    auto* ended = static_cast<Ended*>(self);
    RVNTaskParams params;
    ProductManager::sInstance->GetTaskParams(handle, params);
    // The spare byte keeps data() usable when a reply is empty; the sizes passed on leave it out.
    std::vector<char> first(params.first_reply_size + 1), second(params.second_reply_size + 1);
    ProductManager::sInstance->GetHTTPResponse(handle, first.data(), params.first_reply_size, second.data(),
                                               params.second_reply_size);
    // The reply is stored before the log records the result, because that record is what releases
    // the thread in Wait, which then reads the reply.
    ended->reply.assign(first.data(), params.first_reply_size);
    testing_tasks::CallbackLog::Record(handle, result, &ended->log);
  }
  EProductErrorCode Wait() { return log.WaitForResult(); }
};

// Each test gets a simulator serving four paths and a target folder that does not exist yet, so a
// successful download also has to create it.
class FileDownload : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Trailing slashes are trimmed because the tests append paths that begin with one.
    mOrigin = mSim->Url();
    while (!mOrigin.empty() && mOrigin.back() == '/') mOrigin.pop_back();
    mTarget = mFolder / "downloads";
    mSim->Fixture(R"([{"path":"/files/a.bin","body":"alpha bytes","gzip":false},
                      {"path":"/files/dir/b.bin","body":"beta bytes","gzip":false},
                      {"path":"/files/missing.bin","status":404,"body":"no"},
                      {"path":"/files/moved.bin","status":302,"headers":{"location":"/files/a.bin"}}])");
  }

  // Runs one download; the reply kept in the task goes to *reply.
  EProductErrorCode Download(const std::string& url, const char* folder, std::string* reply = nullptr) {
    // The callback holds the address of this local, so the function must not return while the
    // callback can still run.
    Ended ended;
    TaskHandle handle = kNoTask;
    const EProductErrorCode queued =
        Manager().DownloadFile(url.c_str(), folder, handle, &Ended::Record, &ended);
    // A download refused on queueing gives its code here, so the tests compare one result wherever
    // the refusal came from.
    if (queued != EProductErrorCode_Success) return queued;
    const EProductErrorCode result = ended.Wait();
    RVNTaskManager::GetInstance()->Wait(handle);
    if (reply != nullptr) *reply = ended.reply;
    return result;
  }

  // Lists files relative to the target, sorted because directory iteration has no fixed order. A
  // leftover ".tmp" file would be listed too, so comparing with the exact names also proves that
  // no partial file remains.
  std::vector<std::string> Written() {
    std::vector<std::string> names;
    if (!std::filesystem::exists(mTarget)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mTarget))
      if (entry.is_regular_file()) names.push_back(std::filesystem::relative(entry.path(), mTarget).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string mOrigin;
  std::string mTarget;
};

TEST_F(FileDownload, NameTable) {
  struct Case {
    std::string url;
    EProductErrorCode result;
    std::string name;  // the file written, empty for none
    std::string content;
  };
  // The expected name comes from the URL as asked for, not from where a redirect leads:
  // "/files/moved.bin" is saved as "moved.bin" with the content of a.bin. "/files/?name=x.bin" is
  // cut at the question mark to "/files/", whose last segment is empty, and "/files/..?x=1" is cut
  // to "..", so both are refused.
  const std::vector<Case> cases = {
      {"/files/a.bin", EProductErrorCode_Success, "a.bin", "alpha bytes"},
      {"/files/dir/b.bin?sig=secret-signature#part", EProductErrorCode_Success, "b.bin", "beta bytes"},
      {"/files/a.bin#frag/ment", EProductErrorCode_Success, "a.bin", "alpha bytes"},
      {"\\files\\dir\\b.bin", EProductErrorCode_Success, "b.bin", "beta bytes"},
      {"/files/moved.bin", EProductErrorCode_Success, "moved.bin", "alpha bytes"},  // same-origin redirect
      {"/files/", EProductErrorCode_FileAccessError, "", ""},
      {"/files/?name=x.bin", EProductErrorCode_FileAccessError, "", ""},
      {"/files/.", EProductErrorCode_FileAccessError, "", ""},
      {"/files/..", EProductErrorCode_FileAccessError, "", ""},
      {"/files/..?x=1", EProductErrorCode_FileAccessError, "", ""},
      {"/files/missing.bin", EProductErrorCode_ResourceNotFound, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Several cases write a.bin or b.bin, so a file from an earlier case could otherwise pass for
    // the result of this one.
    std::filesystem::remove_all(mTarget);
    // Cleared for each case, so that the count of zero entries below speaks of this URL alone.
    mSim->ClearLog();
    EXPECT_EQ(Download(mOrigin + c.url, mTarget.c_str()), c.result);
    if (c.name.empty()) {
      EXPECT_TRUE(Written().empty());
    } else {
      EXPECT_EQ(Written(), std::vector<std::string>{c.name});
      EXPECT_EQ(ReadAll((std::filesystem::path(mTarget) / c.name).string()), c.content);
    }
    // A refused name fetches nothing.
    if (c.result == EProductErrorCode_FileAccessError) {
      EXPECT_EQ(mSim->Log()["entries"].Size(), 0u);
    }
  }
  // A signed query never reaches the log.
  const std::string lines = DrainLog();
  // Finding the line for the signed URL first shows that it was logged at all; without that, the
  // missing signature would prove nothing.
  EXPECT_NE(lines.find("Download File task added for URL " + mOrigin + "/files/dir/b.bin and saving to"),
            std::string::npos);
  EXPECT_EQ(lines.find("secret-signature"), std::string::npos);
}

// The first four URLs are refused for being empty or for their scheme. The last is a valid https
// URL that gets as far as the server and fails on the redirect, hence its different code.
TEST_F(FileDownload, OnlyHttpAndHttps) {
  const std::string plainOrigin = "http" + mOrigin.substr(5);  // the same port, plain http
  // The location is absolute, since a relative one would keep the scheme of the request.
  mSim->Fixture("{\"path\":\"/files/to-http.bin\",\"status\":302,\"headers\":{\"location\":\"" + plainOrigin +
                "/files/a.bin\"}}");
  struct Case {
    std::string url;
    EProductErrorCode result;
  };
  const std::vector<Case> cases = {
      {"", EProductErrorCode_InvalidInputParameter},
      {"file://" + mTarget + "/x.bin", EProductErrorCode_InvalidInputParameter},
      {"ftp://127.0.0.1/files/a.bin", EProductErrorCode_InvalidInputParameter},
      {"files/a.bin", EProductErrorCode_InvalidInputParameter},
      {mOrigin + "/files/to-http.bin", EProductErrorCode_InvalidServerData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove_all(mTarget);
    EXPECT_EQ(Download(c.url, mTarget.c_str()), c.result);
    EXPECT_TRUE(Written().empty());
  }
  // The redirect was refused before it was followed: a.bin was never asked for.
  size_t fetched = 0;
  rapidjson::Document log = mSim->Log();
  // The log is not cleared between the cases, so this covers the requests of the whole loop.
  for (const auto& entry : log["entries"].GetArray())
    if (std::string(entry["path"].GetString()) == "/files/a.bin") ++fetched;
  EXPECT_EQ(fetched, 0u);
}

// A null folder and an empty one both mean that no file is written.
TEST_F(FileDownload, WithoutFolderTheReplyStaysInTheTask) {
  std::string reply;
  EXPECT_EQ(Download(mOrigin + "/files/dir/b.bin", nullptr, &reply), EProductErrorCode_Success);
  EXPECT_EQ(reply, "beta bytes");
  EXPECT_EQ(Download(mOrigin + "/files/a.bin", "", &reply), EProductErrorCode_Success);
  EXPECT_EQ(reply, "alpha bytes");
  EXPECT_TRUE(Written().empty());
}

TEST_F(FileDownload, ReplacesAnOlderFileAndLeavesNoPartialOnFailure) {
  std::filesystem::create_directories(mTarget);
  // This is the same file as a.bin in mTarget, so the download finds its final name already taken.
  mFolder.Write("downloads/a.bin", "old");
  EXPECT_EQ(Download(mOrigin + "/files/a.bin", mTarget.c_str()), EProductErrorCode_Success);
  EXPECT_EQ(ReadAll(mTarget + "/a.bin"), "alpha bytes");
  // A body cut short is retried and then fails: no "a.bin.tmp" is left, the
  // good file stays.
  mSim->Fault(R"({"path":"/files/a.bin","method":"GET","truncate":4,"always":true})");
  // Any failure will do here; what matters is the state of the folder afterwards.
  EXPECT_NE(Download(mOrigin + "/files/a.bin", mTarget.c_str()), EProductErrorCode_Success);
  EXPECT_EQ(Written(), std::vector<std::string>{"a.bin"});
  // The earlier download survives because the target is replaced only in Finish, which a failed
  // transfer does not reach.
  EXPECT_EQ(ReadAll(mTarget + "/a.bin"), "alpha bytes");
}

}  // namespace
}  // namespace Rovanel
