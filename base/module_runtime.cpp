// Linked into the shared module only (the test binaries keep their C++
// runtime's). The module is linked against the C library alone, yet a class
// with a virtual destructor still gets a deleting destructor, which names
// operator delete. The module never uses delete (objects go back through
// HeapDelete), so these only close the link; the export list
// (cmake/hl7reader.map) keeps them inside the module.
#include <cstddef>
#include <cstdlib>

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
