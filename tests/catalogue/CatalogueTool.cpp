// Reads the simulator's catalogue replies with the library's readers, checks
// every chunk through the library's codec, saves the install state and loads
// it again, for the independent check catalogue_check.js:
//   catalogue_tool <config folder> <CA file> <admin url> <build-info url> <content url> <product>:<branch>...
// Prints one JSON line: the pack's name, its key and counter start (hex) and
// what was verified.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/CatalogueJson.h"
#include "catalogue/InstallState.h"
#include "catalogue/ProductManagerImpl.h"
#include "files/ChunkCodec.h"
#include "files/ContentHash.h"
#include "files/LocalFileKeys.h"

using namespace Rovanel;

namespace {

// Path of the CA file that Get hands to libcurl; main sets it from argv[2] before the first
// request.
std::string gCa;

// Fetches url into body, which is emptied first so that one vector can serve several requests. A
// failed transfer is reported on stderr and returned as false; body may then hold part of a reply.
bool Get(const std::string& url, std::vector<unsigned char>& body) {
  body.clear();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, gCa.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Turns HTTP statuses of 400 and above into a failed transfer, so an error page is not taken for
  // a catalogue reply or a chunk.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  // The plus sign makes the captureless lambda a plain function pointer, which the variadic
  // curl_easy_setopt needs. libcurl may call it several times for one reply, so it appends, and it
  // returns the full byte count because a smaller one would abort the transfer.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    auto* out = static_cast<std::vector<unsigned char>*>(u);
    out->insert(out->end(), d, d + s * n);
    return s * n;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) std::fprintf(stderr, "GET %s: %s\n", url.c_str(), curl_easy_strerror(code));
  return code == CURLE_OK;
}

bool GetJson(const std::string& url, JsonDocument& document) {
  std::vector<unsigned char> body;
  if (!Get(url, body)) return false;
  if (!ParseJsonText(reinterpret_cast<const char*>(body.data()), body.size(), document)) {
    std::fprintf(stderr, "not JSON: %s\n", url.c_str());
    return false;
  }
  return true;
}

// Two lower-case digits per byte, so 0x0a gives "0a"; pair has room for both and the NUL.
std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

// One product's catalogue as JSON text, so that main can compare two managers with a plain string
// comparison.
std::string Document(const ProductManagerImpl& impl, uint64_t product) {
  JsonStringBuffer text;
  JsonWriter writer(text);
  WriteCatalogueJson(impl, product, writer);
  return text.GetString();
}

// Returns 1 so that main can report and leave in one statement.
int Fail(const char* what) {
  std::fprintf(stderr, "catalogue_tool: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name, five settings and at least one product and branch pair make seven.
  if (argc < 7) {
    return Fail("usage: catalogue_tool <config> <ca> <admin url> <build-info url> <content url> <product>:<branch>...");
  }
  const std::string config = argv[1], admin = argv[3], buildInfo = argv[4], contentService = argv[5];
  gCa = argv[2];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ProductManagerImpl impl;
  impl.SetConfigurationFolder(config);
  std::vector<uint64_t> productIds;
  unsigned files = 0, chunks = 0;

  for (int a = 6; a < argc; ++a) {
    unsigned long long product = 0, branchId = 0;
    if (std::sscanf(argv[a], "%llu:%llu", &product, &branchId) != 2) return Fail("bad <product>:<branch>");
    productIds.push_back(product);
    // URLs are joined without adding a separator, so the url arguments have to end in a slash:
    // product 7 is read from the build-info url followed by "projects/7/.json".
    const std::string base = "projects/" + std::to_string(product) + "/";
    // Shared by the readers of this pair and examined once they have run, at the end of the loop
    // body.
    JsonReadStatus status;

    // Product, then branch: both from the build-info server.
    JsonDocument reply;
    if (!GetJson(buildInfo + base + ".json", reply)) return 1;
    std::vector<DependencySpecification> dependencies;
    ReadDependencyList(reply, dependencies, status);
    impl.Dependencies().SetDependencyList(dependencies, true);
    BranchSpecification branch;
    {
      // Held for this block only, so the next request is made without the lock.
      ScopedWriteLock products(ProductsLock);
      Product* record = impl.AddProduct(product);
      if (ReadProductDetails(impl, reply, record, kNoTask, status) != 0) return Fail("product refused");
      record->dependencyIds.clear();
      for (const DependencySpecification& d : dependencies) record->dependencyIds.push_back(d.id);
    }
    if (!GetJson(buildInfo + base + "branches/" + std::to_string(branchId) + "/.json", reply)) return 1;
    if (!ReadBranchJson(reply, branch, status)) return Fail("branch refused");
    std::string storage;
    if (const JsonValue* url = JsonFindString(reply, "storage_url")) storage = JsonStringView(*url);
    std::vector<uint64_t> builds = {branch.build};
    // An on-deck id of zero is skipped, and one equal to the branch's build is not walked twice:
    // build 100 with on-deck 100 gives a single entry.
    if (branch.on_deck_build != 0 && branch.on_deck_build != branch.build) builds.push_back(branch.on_deck_build);
    {
      ScopedWriteLock products(ProductsLock);
      // Locks are taken in the order products, builds, depots, files throughout main; mixing
      // orders between threads could deadlock.
      ScopedWriteLock buildsLock(BuildsLock);
      Branch* stored = impl.AddBranch(branch, true);
      if (stored == nullptr) return Fail("branch not stored");
      ReadBranchState(*stored, reply, status);
      stored->SetDownloadFilters(Architecture_64bit, Platform_Windows, Language_English, Region_All);
      for (uint64_t build : builds) {
        BuildSpecification spec;
        // Starts from what the manager already holds for this build. The id and product are set
        // afterwards in any case, so a build it does not know yet still gets both.
        impl.GetBuildSpecification(build, spec);
        spec.id = build;
        spec.product_id = product;
        impl.AddBuild(spec, storage, true);
      }
    }
    // Depots with their keys, from the admin server.
    if (!GetJson(admin + base + "branches/" + std::to_string(branchId) + "/depots/.json", reply)) return 1;
    {
      ScopedWriteLock buildsLock(BuildsLock);
      ScopedWriteLock depots(DepotsLock);
      JsonForEachElement(reply, [&](const JsonValue& element) {
        uint64_t depot = 0, build = 0;
        JsonReadId(element, "id", depot);
        JsonReadId(element, "build", build);
        // A depot whose build the manager does not hold is skipped.
        if (ServerBuild* target = impl.GetBuild(build)) ReadDepotJson(impl, element, depot, true, target, status);
        return true;
      });
    }
    // Build trees, then every chunk fetched and decoded by the library.
    for (uint64_t build : builds) {
      if (!GetJson(buildInfo + base + "builds/" + std::to_string(build) + "/tree/.json", reply)) return 1;
      ScopedWriteLock buildsLock(BuildsLock);
      ScopedWriteLock depots(DepotsLock);
      BuildSpecification spec;
      // The stored specification is completed from the tree reply and put back; the record
      // AddBuild returns is the one walked below.
      impl.GetBuildSpecification(build, spec);
      std::string url;
      ReadBuildJson(reply, spec, url, status);
      ServerBuild* record = impl.AddBuild(spec, url, true);
      bool walked = false;
      // A zero result is not enough: walked must be set too, because the loops below rely on the
      // tree's depots and files.
      if (ReadBuildTree(impl, reply, walked, record, kNoTask, status) != 0 || !walked) return Fail("tree refused");
      // Builds of type 1 name their own storage; the others use the content service.
      const std::string content = record->specification.build_type == 1 ? record->storageUrl : contentService;
      ScopedReadLock filesLock(FilesLock);
      for (uint64_t depotId : record->depotIds) {
        const ServerDepot* depot = impl.GetDepot(depotId);
        const ServerEncryptionKey key = impl.GetEncryptionData(depotId);
        for (uint64_t fileId : depot->fileIds) {
          const ServerFile* file = impl.GetFile(fileId);
          // Fed with the decoded chunks in index order, so it ends as the digest of the whole file
          // while only one chunk is held in memory.
          SHA224State whole;
          for (uint32_t index = 0; index < file->specification.chunk_count; ++index) {
            const ServerChunk& chunk = file->chunks.at(index);
            std::vector<unsigned char> bytes;
            // A chunk is addressed by its digest under the product and the depot's properties id:
            // product 7 with properties 55 gives "7/55/" and the digest.
            if (!Get(content + std::to_string(product) + "/" + std::to_string(depot->propertiesId) + "/" + chunk.sha,
                     bytes)) {
              return 1;
            }
            // Compared before decoding, so chunk_size is the size as served, not that of the plain
            // content.
            if (bytes.size() != chunk.chunk_size) return Fail("chunk size differs from the catalogue");
            // A depot that names an encryption but has no key is passed on undecrypted; the digest
            // check below then decides whether its bytes are right.
            const bool decrypt = depot->specification.encryption_type != Encryption_None && !key.Empty();
            const bool inflate = depot->specification.compression_type != Compression_None;
            // Decoding replaces the contents of bytes, and both digests below are taken over the
            // result.
            if (DecodeChunk(bytes, key, inflate, decrypt, kNoTask) != 0) return Fail("chunk does not decode");
            SHA224State state;
            state.Process(bytes.data(), bytes.size());
            char digest[kSHA224HexSize];
            FinishSHA224Hex(state, digest, sizeof digest);
            if (std::strcmp(digest, chunk.sha) != 0) return Fail("chunk digest differs");
            whole.Process(bytes.data(), bytes.size());
            ++chunks;
          }
          char digest[kSHA224HexSize];
          FinishSHA224Hex(whole, digest, sizeof digest);
          if (std::strcmp(digest, file->specification.sha) != 0) return Fail("file digest differs");
          ++files;
        }
      }
    }
    // Malformed input noted by a reader need not have stopped it, so this check follows the pair's
    // last reply and comes before anything is saved.
    if (status.Malformed()) return Fail(status.Reason().c_str());
  }
  if (impl.SaveConfigInfo(kNoTask) != 0) return Fail("save failed");

  // A restart reads the same catalogue back.
  ProductManagerImpl again;
  // The same folder as impl, so that the load reads what was just saved.
  again.SetConfigurationFolder(config);
  if (again.LoadConfigInfo() != 0) return Fail("load failed");
  for (uint64_t product : productIds) {
    if (Document(again, product) != Document(impl, product)) return Fail("reloaded catalogue differs");
  }
  unsigned char key[32], iv[32];
  // Both arrays are filled, but only the first 16 bytes of each are printed, as 32 hex digits.
  DeriveCacheKey(key, iv);
  std::printf("{\"pack\":\"%srvnprod.dch\",\"key\":\"%s\",\"iv\":\"%s\",\"files\":%u,\"chunks\":%u}\n", config.c_str(),
              Hex(key, 16).c_str(), Hex(iv, 16).c_str(), files, chunks);
  curl_global_cleanup();
  return 0;
}
