#pragma once
// Small steps that the download, verify, install and uninstall tasks share:
// the install-folder write test, the path builders, the per-depot and
// per-file look-ups and flag changes, the deletion of listed files and the
// short wait of a polling stage. Failures are recorded on the calling task
// under the catalogue's source number (4).
//
// Paths built from a file record join its relative path (it came from a
// service reply) to a base folder through the checked join: a name that is
// absolute or climbs out of the folder never reaches the disk. An empty base
// folder is refused, so nothing is ever taken relative to "/" or the working
// folder.

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "core/FolderText.h"

namespace Rovanel {

struct POSTAndGETRequestCommonParams;

// Writes "test" with its NUL into folder + "InstallDirAccessTest.tmp" and
// deletes it again. 0, also for an empty folder (nothing is touched); else
// the file function's error.
int TestInstallDirAccess(const std::string& folder);

// The file's path under the base folder, with "/" separators. The caller holds
// FilesLock (or runs while no task changes the catalogue). 1 for an empty base
// folder, 16 for a file the catalogue does not have, 11 for a relative path
// the checked join refuses; out is left as it was on failure.
EProductErrorCode BuildFilePath(std::string& out, uint64_t file, const std::string& base);
// BuildFilePath followed by "_diff_" and the file id: the file's kept patch.
EProductErrorCode GetDiffPath(std::string& out, uint64_t file, const std::string& base);
// GetDiffPath under the depot's "tmp" intermediate folder; 1 while the
// library has no intermediate folder.
EProductErrorCode GetTempDiffPath(std::string& out, uint64_t file, uint64_t depot);

// The build's specification, and the options' base address for its content:
// its own storage address for a build of type 1 (an http or https URL, given
// its "/"; 11 when it has none such), else the content service's (2 while
// none is set). 16 for a build the catalogue does not have.
EProductErrorCode GetBuildSpecificationAndUrl(uint64_t build, BuildSpecification& out, TaskHandle task,
                                              POSTAndGETRequestCommonParams& options);

// Whether the catalogue holds the build's whole tree: every depot with its
// files, and with chunksRequired every sized file with its chunks.
bool IsBuildTreeLoaded(bool chunksRequired, uint64_t build);

// The depot's files in its order; nothing (0) for depot 0, an absent depot or
// one without files; 16 when a listed file is missing.
EProductErrorCode GetDepotFileList(uint64_t depot, std::vector<FileSpecification>& out, TaskHandle task);
EProductErrorCode GetDepotFileList(uint64_t depot, std::deque<FileSpecification>& out, TaskHandle task);

// The depot's "pending_install" off and its "mark_install_completion" set to
// markCompletion; every file of it loses its present and "pending_install"
// flags. An absent depot is left alone.
EProductErrorCode ClearDepotPendingInstall(uint64_t depot, bool markCompletion);

// Every depot of the branch's build (its installed build when installedBuild)
// takes folder as its base path. 16 for a build without depots or a depot
// that cannot take it.
EProductErrorCode SetBuildDepotBasePaths(const BranchSpecification& branch, TaskHandle task,
                                         const std::string& folder, bool installedBuild);

// Deletes base + "/" + relative when it exists, drops its file-hash entry and
// adds its folder to folders; then the list's first entry goes, and counter
// grows when the list became empty. A relative path the checked join refuses
// is passed over with a Warning, nothing deleted. 14 when the delete failed
// and 1 for an empty base folder: the list is then unchanged.
EProductErrorCode DeleteNextListedFile(const std::string& base, const std::string& relative, TaskHandle task,
                                       std::set<std::string>& folders, std::vector<FileSpecification>& list,
                                       uint32_t& counter);

// Sleeps 100 ms and returns 50, so that the stage is called again.
EProductErrorCode WaitPending();

}  // namespace Rovanel
