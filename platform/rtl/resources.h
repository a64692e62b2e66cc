// Named binary resources linked into the program.
//
// Each resource has a type ("RCDATA" for plain data) and a name; both compare
// ignoring ASCII case. Resources are registered by generated code (see
// cmake/QuorvelResources.cmake) while the program's static objects are made,
// so they can be found from main() on. The bytes live as long as the program.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/types.h"

// The type of plain data resources (string tables, form data).
inline constexpr const char* RT_RCDATA = "RCDATA";

struct TResource {
  std::string_view Type;
  std::string_view Name;
  std::span<const Byte> Data;
};

// The resource of `type` and `name`, or nullptr. Thread-safe.
const TResource* FindResource(std::string_view type, std::string_view name);

// The names of all resources of `type`, in registration order.
std::vector<std::string> ResourceNames(std::string_view type);

// Adds a resource; `type`, `name` and `data` must outlive the program (string
// literals and static arrays). A second resource with the type and name of an
// earlier one is ignored. Thread-safe.
void RegisterResource(const char* type, const char* name, const Byte* data, std::size_t size);

// Registers one resource when constructed: generated code defines one static
// object of this class per embedded file.
struct TResourceRegistrar {
  TResourceRegistrar(const char* type, const char* name, const Byte* data, std::size_t size) {
    RegisterResource(type, name, data, size);
  }
};
