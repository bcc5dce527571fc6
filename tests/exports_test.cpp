// What each built plug-in shows its host: its dynamic symbol table, read from
// the file itself, holds mexFunction and nothing else. Every plug-in found in
// the build's plug-in folders is looked at, so one added later is covered too.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The names a 64-bit ELF shared object defines in its dynamic symbol table.
// Throws std::runtime_error when the file is not one.
std::set<std::string> definedDynamicSymbols(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fail = [&](const char* why) { throw std::runtime_error(path.string() + ": " + why); };
  auto at = [&](std::uint64_t offset, std::uint64_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) fail("truncated");
    return bytes.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    fail("not a 64-bit ELF file");
  if (header.e_shentsize != sizeof(Elf64_Shdr)) fail("unexpected section header size");
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t k = 0; k < sections.size(); ++k)
    std::memcpy(&sections[k], at(header.e_shoff + k * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr)),
                sizeof(Elf64_Shdr));
  std::set<std::string> names;
  bool found = false;
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != SHT_DYNSYM) continue;
    found = true;
    if (table.sh_link >= sections.size() || table.sh_entsize != sizeof(Elf64_Sym)) fail("bad symbol table");
    const Elf64_Shdr& strings = sections[table.sh_link];
    const char* text = at(strings.sh_offset, strings.sh_size);
    for (std::uint64_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, at(table.sh_offset + k * sizeof(Elf64_Sym), sizeof symbol), sizeof symbol);
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0) continue;
      if (symbol.st_name >= strings.sh_size) fail("symbol name outside its string table");
      const char* const name = text + symbol.st_name;
      names.insert(std::string(name, strnlen(name, strings.sh_size - symbol.st_name)));
    }
  }
  if (!found) fail("no dynamic symbol table");
  return names;
}

// The plug-ins of the build: the embedded host's and, when Octave's were
// built, the toolbox's.
std::vector<fs::path> builtPlugins() {
  std::vector<fs::path> plugins;
  const fs::path folders[] = {LARCH_PLUGIN_DIR, fs::path(LARCH_BINARY_DIR) / "toolbox" / "private"};
  for (const fs::path& folder : folders) {
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".so" || extension == ".mex"))
        plugins.push_back(entry.path());
    }
  }
  return plugins;
}

TEST(Exports, EveryBuiltPluginDefinesMexFunctionAlone) {
  const std::vector<fs::path> plugins = builtPlugins();
  // The six of the embedded host at least; an empty folder would prove nothing.
  ASSERT_GE(plugins.size(), 6u) << "plug-ins not found under " << LARCH_PLUGIN_DIR;
  for (const fs::path& plugin : plugins) {
    SCOPED_TRACE(plugin.string());
    const std::set<std::string> names = definedDynamicSymbols(plugin);
    EXPECT_EQ(names, std::set<std::string>{"mexFunction"});
  }
}

TEST(Exports, TheReaderSeesWhatALibraryDefines) {
  // The reader itself, on a library that defines more than one symbol: the
  // embedded host's library exports its MEX functions.
  const std::set<std::string> names =
      definedDynamicSymbols(fs::path(LARCH_BINARY_DIR) / "liblarch_host.so");
  EXPECT_EQ(names.count("mexPrintf"), 1u);
  EXPECT_EQ(names.count("mxCreateNumericArray_700"), 1u);
  EXPECT_GT(names.size(), 2u);
  EXPECT_THROW(definedDynamicSymbols(fs::path(LARCH_BINARY_DIR) / "CMakeCache.txt"), std::runtime_error);
}

}  // namespace
