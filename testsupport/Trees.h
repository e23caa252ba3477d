#pragma once
// Directory trees for the tests of removals and walks: wide and deep enough that a
// removal lists many directories before it enters them, made through descriptors so
// that no path length limits them; and a snapshot of a tree to tell whether a call
// changed anything in it.

#include <map>
#include <string>

namespace QuorvTest {

// Makes in the existing directory `root` a chain of `levels` nested directories "d";
// each level (`root` included, the deepest excluded) also holds a file "f" and `sides`
// directories "s0", "s1", ... with two files each. Throws std::runtime_error when an
// entry cannot be made.
void MakeBranchingTree(const std::string& root, int levels, int sides);

// Everything below `root` (not following links), by path relative to it: a file's
// content, "<dir>" for a directory, "-> target" for a link, "<special>" for anything
// else; with `modes`, each after its mode in octal ("100644 content"). Equal snapshots:
// nothing changed.
std::map<std::string, std::string> TreeSnapshot(const std::string& root, bool modes = false);

}  // namespace QuorvTest
