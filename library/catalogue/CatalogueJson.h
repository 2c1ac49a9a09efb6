#pragma once
// The JSON vocabulary shared by the platform's catalogue replies and the
// stored install state: one reader and one writer per object. Readers copy a
// key only when it is present and of its type; a text that does not fit its
// field or a member name that is not an identifier marks the document
// malformed, and the reader then stops. Writers emit members in the fixed
// order the readers accept, compactly.
//
// Locks: the caller holds ProductsLock, BuildsLock and DepotsLock as the
// reply or load requires; the readers take a branch's own lock, FilesLock
// (as writer, for a depot's files), and the stores' and the entitlement
// cache's locks themselves. Writers run under the catalogue-wide locks as
// reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ProductErrorCodes.h"
#include "Records.h"
#include "catalogue/CatalogueRecords.h"
#include "catalogue/SideStores.h"
#include "core/JsonAccess.h"

namespace Rovanel {

class ProductManagerImpl;

// ---- products ----
// 1 (recorded on the task) for a null product or product 0; 11 for a
// malformed object, leaving the product as it was. Replaces the installer
// and the launch configurations whole.
EProductErrorCode ReadProductDetails(ProductManagerImpl& impl, const JsonValue& object, Product* product,
                                     TaskHandle task, JsonReadStatus& status);
// Members of "launchinfo_set", in order; each text a buffer of its own.
void ReadLaunchConfigSet(const JsonValue& set, std::vector<LaunchConfigSpecification*>& out,
                         JsonReadStatus& status);
void WriteProductDetail(const Product& product, JsonWriter& writer);
// The numbers of an array member appended to out (dependency and storage lists).
void ReadIdArray(const JsonValue& object, std::string_view key, std::vector<uint64_t>& out);

// ---- branches ----
// True when the object carried "id" or a "branch_type" that was read.
bool ReadBranchJson(const JsonValue& object, BranchSpecification& specification, JsonReadStatus& status);
// The stored-branch form into the branch, under its lock as writer.
void ReadBranchState(Branch& branch, const JsonValue& object, JsonReadStatus& status);
// The stored-branch object, under the branch's lock as reader.
void WriteBranchJson(const Branch& branch, JsonWriter& writer);

// ---- builds, depots, files ----
void ReadBuildJson(const JsonValue& object, BuildSpecification& specification, std::string& storageUrl,
                   JsonReadStatus& status);
// "to_delete_files": numbers with depot 0 below version 12, identifier texts
// (file -> depot) from 12 on.
void ReadToDeleteFiles(const JsonValue& object, ServerBuild& build, int version, JsonReadStatus& status);
// False when the build list does not hold the build.
bool WriteBuildTree(const ProductManagerImpl& impl, uint64_t build, JsonWriter& writer);
// "depot_list" of a build tree into the build. 11, recorded on the task, for a
// refused file or chunk (no file_id, a digest that is not 56 hexadecimal
// digits, a name that is empty, absolute or leads out of its folder) or a
// malformed object; what was stored before stays and walked is left as it
// was. Otherwise 0 and walked set.
EProductErrorCode ReadBuildTree(ProductManagerImpl& impl, const JsonValue& object, bool& walked, ServerBuild* build,
                                TaskHandle task, JsonReadStatus& status);
// False when there is no build or no string "name"; stores nothing for depot 0.
bool ReadDepotJson(ProductManagerImpl& impl, const JsonValue& object, uint64_t depot, bool readKeys,
                   ServerBuild* build, JsonReadStatus& status);
// "ex_info_A" and "ex_info_B": byte k the low 8 bits of element k. True when
// either is an array.
bool ReadKeyMaterial(const JsonValue& object, unsigned char key[32], unsigned char counterStart[32]);
// The depot's stored base path, made absolute against the working folder
// when it is relative.
std::string StoredFilesRoot(const std::string& basePath);

// ---- dependencies and file deltas ----
// "dependency_set", else a non-empty "dependency_list" of dependency objects.
void ReadDependencyList(const JsonValue& object, std::vector<DependencySpecification>& out, JsonReadStatus& status);
// The "dependency_set" member, when the store has records and the product
// lists at least one dependency.
void WriteDependencySet(const DependencyStore& store, const std::vector<uint64_t>& ids, JsonWriter& writer);
// A "file_diffs" container into the store; each delta replaces its file's.
void ReadFileDiffs(FileDiffStore& store, const JsonValue& container, JsonReadStatus& status);
void WriteFileDelta(const ServerFileDelta& delta, JsonWriter& writer);

// 56 hexadecimal digits.
bool IsDigestText(std::string_view text);

}  // namespace Rovanel
