#pragma once
// The share path of a backup object: the object path of the restore plan
// ("<environment>/<division>/<node>[/<plan>]/<GUID>") with one more folder
// of the GUID's first three characters before the file, relative to the
// share root and "/"-separated. Paths of neither form, and paths whose
// segments could leave the share root ("." or "..", or a segment holding
// "\", ":" or NUL), throw std::runtime_error
// "invalid S3 path (s3_to_nas) - <path>". Pure functions; any thread.

#include <string>

namespace virel {

struct S3PathParts {
  std::string guid;
  std::string plan;   // "" without a plan segment
  std::string prefix; // environment/division/node
};

S3PathParts parse_s3_path(const std::string& object_path);

std::u16string s3_to_nas(const std::string& object_path);

} // namespace virel
