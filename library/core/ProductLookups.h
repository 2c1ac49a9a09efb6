#pragma once

namespace Rovanel {

// Fills the task-name table that ProductManager::GetTaskTypeString reads. The
// product manager's start runs it; until then every name is null.
void FillTaskTypeNames();

}  // namespace Rovanel
