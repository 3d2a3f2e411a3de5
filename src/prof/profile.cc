/*
 * Turns raw stack addresses into a serialised profile message. Encode takes the process's
 * executable mappings first, then walks the samples; each address not met before goes once through
 * the shared Symbolizer, which yields the name, file and line for its location and function
 * records. Samples go straight into the output, while locations and functions gather in side
 * buffers appended after the mappings. Text is written as indexes into one StringTable, so the
 * table itself is written only after the last string has been added. FunctionName uses the same
 * Symbolizer without building a message.
 */
#include "prof/profile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/gzip.h"

namespace rdz::prof {
namespace {

// ---- protocol-buffer writing -------------------------------------------

class PbWriter {
 public:
  // Writes seven bits a byte, lowest first, with the top bit set on all but the last. 300 becomes
  // 0xAC 0x02: the cast keeps the low byte of 300 | 0x80, then 300 >> 7 leaves 2.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The low three bits hold the wire type: field 4 with type 2 gives 4 << 3 | 2 = 34.
  void Tag(int field, int wireType) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wireType)); }
  // A varint field; zero (the default) is left out.
  void Int(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(v);
  }
  // A negative value is sent as its 64-bit two's complement, not zigzag, so -1 takes ten bytes.
  void SInt(int field, int64_t v) { Int(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Int(field, v ? 1 : 0); }
  // A length-delimited field, written even when empty.
  void Bytes(int field, std::string_view s) {
    // The string table depends on empty fields being kept: its entry 0 is the empty string, and
    // dropping it would shift every index.
    Tag(field, 2);
    Varint(s.size());
    out_.append(s);
  }
  template <class It>
  void Packed(int field, It begin, It end) {
    if (begin == end) return;
    PbWriter body;
    // Uses Varint rather than Int so that zeros stay in the list; a sample's values are matched to
    // the sample types by position.
    for (It i = begin; i != end; ++i) body.Varint(static_cast<uint64_t>(*i));
    Bytes(field, body.out_);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// ---- the process's mappings --------------------------------------------

struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
  std::string buildId;
};

std::string hexBytes(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

std::string buildIdOf(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // Program headers hold addresses relative to the load base, so dlpi_addr must be added.
    auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const unsigned char* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to four bytes: a descriptor of 5 bytes takes 8, one of
      // 20 takes 20.
      const unsigned char* desc = name + ((nh->n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((nh->n_descsz + 3) & ~3u);
      if (next > end) break;
      // The name size of 4 counts the terminating NUL; only the three letters are compared.
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 &&
          std::string_view(reinterpret_cast<const char*>(name), 3) == "GNU") {
        return hexBytes(desc, nh->n_descsz);
      }
      p = next;
    }
  }
  return {};
}

std::string selfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator, so the length must come from its result. A failure gives an empty
  // path.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The executable segments of every loaded object, the executable first.
std::vector<Mapping> processMappings() {
  std::vector<Mapping> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto* maps = static_cast<std::vector<Mapping>*>(arg);
        // The main program is reported first, before anything has been pushed. Its path is read
        // from /proc/self/exe because the loader usually gives it an empty name.
        bool main = maps->empty();
        std::string file = main ? selfExe() : std::string(info->dlpi_name ? info->dlpi_name : "");
        if (!main && file.empty()) return 0;  // the vdso has no file
        std::string id = buildIdOf(info);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          Mapping m;
          m.start = info->dlpi_addr + ph.p_vaddr;
          m.limit = m.start + ph.p_memsz;
          m.offset = ph.p_offset;
          m.file = file;
          m.buildId = id;
          maps->push_back(std::move(m));
        }
        return 0;
      },
      &out);
  return out;
}

// ---- symbols ------------------------------------------------------------

struct Frame {
  std::string function;  // demangled
  std::string systemName;
  std::string file;
  int64_t line = 0;
};

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not a mangled C++ name, such as main, is returned as it came.
  if (status != 0 || d == nullptr) return name;
  std::string s(d);
  std::free(d);
  return s;
}

// The process's symbol tables and line tables, reread when an address falls
// outside every module known so far (a library loaded since).
class Symbolizer {
 public:
  Frame Lookup(uint64_t addr) {
    std::lock_guard l(mu_);
    if (dwfl_ == nullptr) open();
    Dwfl_Module* m = dwfl_ ? dwfl_addrmodule(dwfl_, addr) : nullptr;
    // Reread once. If the address is still outside every module, m stays null and only dladdr
    // below can supply a name.
    if (m == nullptr && dwfl_ != nullptr) {
      open();
      m = dwfl_ ? dwfl_addrmodule(dwfl_, addr) : nullptr;
    }
    Frame f;
    const char* name = m ? dwfl_module_addrname(m, addr) : nullptr;
    if (name == nullptr) {
      Dl_info info;
      if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) name = info.dli_sname;
    }
    if (name != nullptr) {
      // Copied while mu_ is held: the name may point into data that a later open() frees with the
      // old session.
      f.systemName = name;
      f.function = demangle(name);
    }
    if (m != nullptr) {
      if (Dwfl_Line* line = dwfl_module_getsrc(m, addr)) {
        int lineno = 0;
        if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
          f.file = file;
          f.line = lineno;
        }
      } else {
        lineFromUnitRanges(m, addr, f);
      }
    }
    return f;
  }

 private:
  // Without an address-range index (.debug_aranges, which some compilers
  // leave out) the unit is found from the ranges of each unit.
  static void lineFromUnitRanges(Dwfl_Module* m, uint64_t addr, Frame& f) {
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* cu = dwfl_module_nextcu(m, nullptr, &bias); cu != nullptr; cu = dwfl_module_nextcu(m, cu, &bias)) {
      Dwarf_Addr base = 0, start = 0, end = 0;
      // The unit's ranges use link-time addresses. With a bias of 0x7f0000000000, address
      // 0x7f0000001234 is looked up as 0x1234. The bias is set by the call that returned this
      // unit.
      const Dwarf_Addr a = addr - bias;
      // The returned offset resumes the walk at the next range; zero marks the end and a negative
      // value an error, and both stop the loop.
      for (ptrdiff_t off = 0; (off = dwarf_ranges(cu, off, &base, &start, &end)) > 0;) {
        if (a < start || a >= end) continue;
        if (Dwarf_Line* line = dwarf_getsrc_die(cu, a)) {
          int lineno = 0;
          if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) {
            dwarf_lineno(line, &lineno);
            f.file = file;
            f.line = lineno;
          }
        }
        return;
      }
    }
  }

  // Replaces the session with a fresh one; the caller must hold mu_. On failure dwfl_ is left
  // null, so the next Lookup tries again.
  void open() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    static char* debugPath = nullptr;
    // The session keeps a pointer to these callbacks, and they to debugPath, so both must outlive
    // this call.
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                             &debugPath};
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
};

Symbolizer& symbolizer() {
  static Symbolizer* s = new Symbolizer();  // lives until the process ends
  return *s;
}

class StringTable {
 public:
  // Takes index 0 for the empty string. Int leaves out a zero, and a reader takes the missing
  // index as 0, so the two must agree.
  StringTable() { Index(""); }
  int64_t Index(const std::string& s) {
    // The candidate index is the list's size before insertion; a string already present keeps its
    // old one.
    auto [it, added] = ids_.emplace(s, static_cast<int64_t>(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> list_;
};

// Returns the message body without a tag; Encode wraps it as field 1 or field 11.
std::string valueType(StringTable& st, const ValueType& v) {
  PbWriter w;
  w.SInt(1, st.Index(v.type));
  w.SInt(2, st.Index(v.unit));
  return std::move(w.out());
}

}  // namespace

// Looks up `pc` exactly as given, without the one-byte step back that Encode applies to return
// addresses.
std::string FunctionName(uintptr_t pc) { return symbolizer().Lookup(pc).function; }

std::string Encode(const ProfileData& p) {
  StringTable st;
  PbWriter out;
  for (const auto& t : p.sampleTypes) out.Bytes(1, valueType(st, t));

  std::vector<Mapping> maps = processMappings();
  // A mapping's id is its position plus one, which must match the ids written below. Zero means no
  // mapping and is left out.
  auto mappingOf = [&](uint64_t a) -> uint64_t {
    for (size_t i = 0; i < maps.size(); ++i) {
      if (a >= maps[i].start && a < maps[i].limit) return i + 1;
    }
    return 0;
  };

  std::map<uint64_t, uint64_t> locationIds;  // address -> id
  // Keyed by name and file, so functions of the same name in different files stay separate.
  std::map<std::pair<std::string, std::string>, uint64_t> functionIds;
  std::string locations, functions;
  Symbolizer& sym = symbolizer();
  auto locationOf = [&](uint64_t addr) {
    auto [it, added] = locationIds.emplace(addr, locationIds.size() + 1);
    if (!added) return it->second;
    Frame f = sym.Lookup(addr);
    PbWriter loc;
    loc.Int(1, it->second);
    loc.Int(2, mappingOf(addr));
    loc.Int(3, addr);
    // Without a name the location carries just its id, mapping and address.
    if (!f.function.empty()) {
      auto [fit, fadded] = functionIds.emplace(std::make_pair(f.function, f.file), functionIds.size() + 1);
      if (fadded) {
        PbWriter fn;
        fn.Int(1, fit->second);
        fn.SInt(2, st.Index(f.function));
        fn.SInt(3, st.Index(f.systemName));
        fn.SInt(4, st.Index(f.file));
        PbWriter wrap;
        wrap.Bytes(5, fn.out());
        functions += wrap.out();
      }
      PbWriter line;
      line.Int(1, fit->second);
      line.SInt(2, f.line);
      loc.Bytes(4, line.out());
    }
    PbWriter wrap;
    wrap.Bytes(4, loc.out());
    locations += wrap.out();
    return it->second;
  };

  for (const Sample& s : p.samples) {
    std::vector<uint64_t> ids;
    ids.reserve(s.stack.size());
    for (size_t i = 0; i < s.stack.size(); ++i) {
      uint64_t a = s.stack[i];
      // A return address points after the call; the call itself is the
      // byte before, which keeps the line of the call and the function
      // even when the call was the function's last instruction.
      if ((i > 0 || !p.exactLeaf) && a > 0) --a;
      // The stepped-back address is the key: return address 0x401235 and an exact leaf at 0x401234
      // share one location.
      ids.push_back(locationOf(a));
    }
    PbWriter sw;
    sw.Packed(1, ids.begin(), ids.end());
    sw.Packed(2, s.values.begin(), s.values.end());
    for (const Label& l : s.labels) {
      PbWriter lw;
      lw.SInt(1, st.Index(l.key));
      lw.SInt(2, st.Index(l.str));
      sw.Bytes(3, lw.out());
    }
    out.Bytes(2, sw.out());
  }

  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    PbWriter mw;
    mw.Int(1, i + 1);
    mw.Int(2, m.start);
    mw.Int(3, m.limit);
    mw.Int(4, m.offset);
    mw.SInt(5, st.Index(m.file));
    mw.SInt(6, st.Index(m.buildId));
    // These flags say that function names, file names and line numbers are already filled in.
    mw.Bool(7, true);
    mw.Bool(8, true);
    mw.Bool(9, true);
    out.Bytes(3, mw.out());
  }
  out.out() += locations;
  out.out() += functions;
  // Every index is known once the period type is in the table.
  std::string periodType = valueType(st, p.periodType);
  // List order is index order, so the strings must be written exactly as stored.
  for (const std::string& s : st.list()) out.Bytes(6, s);
  out.SInt(9, p.timeNanos);
  out.SInt(10, p.durationNanos);
  out.Bytes(11, periodType);
  out.SInt(12, p.period);
  return std::move(out.out());
}

Result<std::string> EncodeGzip(const ProfileData& p) { return base::GzipCompress(Encode(p), -1); }

}  // namespace rdz::prof
