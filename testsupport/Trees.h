#pragma once
// Directory trees that tests delete: wide and deep enough that a removal lists many
// directories before it enters them, made through descriptors so that no path length
// limits them.

#include <string>

namespace QuorvTest {

// Makes in the existing directory `root` a chain of `levels` nested directories "d";
// each level (`root` included, the deepest excluded) also holds a file "f" and `sides`
// directories "s0", "s1", ... with two files each. Throws std::runtime_error when an
// entry cannot be made.
void MakeBranchingTree(const std::string& root, int levels, int sides);

}  // namespace QuorvTest
