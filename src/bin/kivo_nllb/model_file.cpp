/*
 * Reads a binary model into a ModelFile: a header, then the variables with their data, then the
 * aliases, with nothing allowed after them. Parser takes the bytes in order from a Source, which
 * is either a file or a block in memory. Sources do not check lengths themselves, so the parser
 * calls need() before it reads. Aliases are resolved against the variables already stored, so they
 * have to come last. The first failure ends the parse with an error text and the partly built
 * model is dropped.
 */
#include "bin/kivo_nllb/model_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace kivo::nllb {

namespace {

// Both bounds are accepted, and parse() reads one and the same layout for versions 4, 5 and 6.
constexpr std::uint32_t kOldestVersion = 4;
constexpr std::uint32_t kNewestVersion = 6;
// The largest translation models hold a few thousand tensors. Each variable costs a buffer and
// a table entry of a few hundred bytes however small its data, so a file of millions of tiny
// scalars would take gigabytes before anything else about it was found wrong.
constexpr std::uint32_t kMaxVariables = 65536;

// Where the bytes come from: the file itself, read piece by piece so that each tensor lands in
// its own buffer without a whole-file copy in between, or a block in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t remaining() const = 0;
  // Copies exactly `n` bytes (never more than remaining()); an error text on an I/O failure.
  virtual Status read(void* dest, std::size_t n) = 0;
};

// Borrows the caller's bytes, which must stay alive until the parse returns. Tensors are copied
// into buffers of their own, so the finished model does not refer to the block.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t remaining() const override { return bytes_.size() - offset_; }
  Status read(void* dest, std::size_t n) override {
    // An empty tensor reads zero bytes, and memcpy must not be given a null pointer even then.
    if (n != 0) std::memcpy(dest, bytes_.data() + offset_, n);
    offset_ += n;
    return {};
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t offset_ = 0;
};

// stdio rather than the platform layer's whole-file read: that one returns one string, which
// would be a second copy of a file of several gigabytes.
class FileSource final : public Source {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return fail(fmt::format("cannot open {}: {}", path.string(), platform::os_error_text(errno)));
    // From here the object owns the file, so the early returns below close it through the
    // destructor. The constructor is private, which is why make_unique cannot be used.
    auto source = std::unique_ptr<FileSource>(new FileSource(file, path));
    if (::fseeko(file, 0, SEEK_END) != 0) return fail(source->read_error());
    const off_t size = ::ftello(file);
    if (size < 0 || ::fseeko(file, 0, SEEK_SET) != 0) return fail(source->read_error());
    source->size_ = static_cast<std::uint64_t>(size);
    return source;
  }
  ~FileSource() override { std::fclose(file_); }

  // Does not wrap below zero, because the parser checks each length against it before reading.
  std::uint64_t remaining() const override { return size_ - offset_; }
  Status read(void* dest, std::size_t n) override {
    if (n != 0 && std::fread(dest, 1, n, file_) != n) {
      // The size was taken at the start; a file that shrank since is as good as truncated.
      if (std::feof(file_)) return fail(fmt::format("{} became shorter while it was read", path_.string()));
      return fail(read_error());
    }
    offset_ += n;
    return {};
  }

 private:
  FileSource(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  std::string read_error() const { return fmt::format("cannot read {}: {}", path_.string(), platform::os_error_text(errno)); }

  std::FILE* file_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

// Good for one parse: it reads on from wherever the source stands and never rewinds.
class Parser {
 public:
  explicit Parser(Source& source) : source_(source) {}

  Result<ModelFile> parse() {
    ModelFile model;
    auto version = u32("the binary version");
    if (!version) return fail(version.error());
    if (*version < kOldestVersion || *version > kNewestVersion)
      return fail(fmt::format("model.bin has binary version {}; versions {} to {} are read", *version, kOldestVersion, kNewestVersion));
    model.binary_version = *version;

    auto type = string("the model type");
    if (!type) return fail(type.error());
    model.model_type = std::move(*type);
    auto revision = u32("the model revision");
    if (!revision) return fail(revision.error());
    model.model_revision = *revision;

    auto count = u32("the variable count");
    if (!count) return fail(count.error());
    if (*count > kMaxVariables)
      return fail(fmt::format("model.bin declares {} variables; at most {} are read", *count, kMaxVariables));
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto status = variable(model, i);
      if (!status) return fail(status.error());
    }

    auto aliases = u32("the alias count");
    if (!aliases) return fail(aliases.error());
    // Aliases have the same limit but are counted separately, and they go into the same table,
    // which can therefore reach 131072 entries.
    if (*aliases > kMaxVariables)
      return fail(fmt::format("model.bin declares {} aliases; at most {} are read", *aliases, kMaxVariables));
    for (std::uint32_t i = 0; i < *aliases; ++i) {
      auto status = alias(model, i);
      if (!status) return fail(status.error());
    }
    if (source_.remaining() != 0) return fail(fmt::format("model.bin has {} bytes after its aliases", source_.remaining()));
    return model;
  }

 private:
  // Runs before string() or variable() allocates, so a declared length past the end of the input
  // fails here instead of first claiming memory for it.
  Status need(std::uint64_t n, std::string_view what) {
    if (source_.remaining() < n)
      return fail(fmt::format("model.bin is truncated: {} needs {} bytes, {} are left", what, n, source_.remaining()));
    return {};
  }

  // The bytes are copied as they are, without swapping, so numbers are taken in the machine's own
  // byte order.
  template <typename T>
  Result<T> scalar(std::string_view what) {
    if (auto ok = need(sizeof(T), what); !ok) return fail(ok.error());
    T value{};
    if (auto ok = source_.read(&value, sizeof(T)); !ok) return fail(ok.error());
    return value;
  }
  Result<std::uint32_t> u32(std::string_view what) { return scalar<std::uint32_t>(what); }
  Result<std::uint8_t> u8(std::string_view what) { return scalar<std::uint8_t>(what); }

  // The stored length counts a closing NUL, which is checked and then removed: "abc" is stored
  // with length 4. Length 0 is an error, whereas length 1 holding only the NUL gives an empty
  // string.
  Result<std::string> string(std::string_view what) {
    auto length = scalar<std::uint16_t>(what);
    if (!length) return fail(length.error());
    if (*length == 0) return fail(fmt::format("model.bin has an empty string for {}", what));
    if (auto ok = need(*length, what); !ok) return fail(ok.error());
    std::string text(*length, '\0');
    if (auto ok = source_.read(text.data(), text.size()); !ok) return fail(ok.error());
    // The first NUL has to be the last byte, which rules out both a missing terminator and one in
    // the middle.
    if (text.back() != '\0' || text.find('\0') != text.size() - 1)
      return fail(fmt::format("model.bin has a malformed string for {}", what));
    text.pop_back();
    return text;
  }

  // Reads one record in the order name, rank, dimensions, data type, byte count, data. The
  // variable enters the table only once its data has been read in full.
  Status variable(ModelFile& model, std::uint32_t index) {
    auto name = string(fmt::format("the name of variable {}", index));
    if (!name) return fail(name.error());
    if (model.variables.contains(*name)) return fail(fmt::format("model.bin repeats the variable {}", *name));

    auto rank = u8(fmt::format("the rank of {}", *name));
    if (!rank) return fail(rank.error());
    if (*rank > kMaxRank) return fail(fmt::format("variable {} has rank {}; at most {} is read", *name, *rank, kMaxRank));
    Variable var;
    // Starting at 1 gives a variable of rank 0, a scalar, its one element. A dimension of 0 makes
    // the count, and so the expected size, 0.
    std::uint64_t elements = 1;
    for (std::uint8_t d = 0; d < *rank; ++d) {
      auto dim = u32(fmt::format("the dimensions of {}", *name));
      if (!dim) return fail(dim.error());
      var.shape.push_back(*dim);
      if (__builtin_mul_overflow(elements, std::uint64_t{*dim}, &elements))
        return fail(fmt::format("variable {} has a shape too large to hold", *name));
    }

    auto type = u8(fmt::format("the data type of {}", *name));
    if (!type) return fail(type.error());
    // A data type numbered above bfloat16 would need this bound raised, along with new cases in
    // dtype_name() and dtype_size().
    if (*type > static_cast<std::uint8_t>(DType::bfloat16))
      return fail(fmt::format("variable {} has the unknown data type {}", *name, *type));
    var.dtype = static_cast<DType>(*type);

    // A 32-bit count, so the data of one variable stays below 4 GiB.
    auto bytes = u32(fmt::format("the byte count of {}", *name));
    if (!bytes) return fail(bytes.error());
    std::uint64_t expected = 0;
    // The stored size must match the shape exactly: a 2 x 3 float16 variable has 6 elements of 2
    // bytes, so any count other than 12 is refused.
    if (__builtin_mul_overflow(elements, std::uint64_t{dtype_size(var.dtype)}, &expected) || expected != *bytes)
      return fail(fmt::format("variable {} holds {} bytes, but {} values of {} need {}", *name, *bytes, elements,
                              dtype_name(var.dtype), expected));
    if (auto ok = need(*bytes, fmt::format("the data of {}", *name)); !ok) return fail(ok.error());

    std::shared_ptr<AlignedBuffer> data;
    // Tensors are the large allocations here, so running out of memory for one is reported as an
    // error naming it rather than left to propagate as an exception.
    try {
      data = std::make_shared<AlignedBuffer>(*bytes);
    } catch (const std::bad_alloc&) {
      return fail(fmt::format("not enough memory for variable {} ({} bytes)", *name, *bytes));
    }
    if (auto ok = source_.read(data->data(), *bytes); !ok) return fail(ok.error());
    var.data = std::move(data);
    model.variables.emplace(std::move(*name), std::move(var));
    return {};
  }

  // An alias becomes an ordinary entry in the variables table. A later alias can therefore name an
  // earlier one, and a repeated alias fails the same check as a clash with a variable. One that
  // names itself fails as missing, since it is not stored yet.
  Status alias(ModelFile& model, std::uint32_t index) {
    auto name = string(fmt::format("the name of alias {}", index));
    if (!name) return fail(name.error());
    auto target = string(fmt::format("the target of alias {}", *name));
    if (!target) return fail(target.error());
    if (model.variables.contains(*name)) return fail(fmt::format("alias {} repeats a variable name", *name));
    const Variable* found = model.find(*target);
    if (found == nullptr) return fail(fmt::format("alias {} names the missing variable {}", *name, *target));
    Variable copy = *found;  // shares the target's buffer
    model.variables.emplace(std::move(*name), std::move(copy));
    return {};
  }

  Source& source_;
};

}  // namespace

std::string_view dtype_name(DType type) {
  switch (type) {
    case DType::float32: return "float32";
    case DType::int8: return "int8";
    case DType::int16: return "int16";
    case DType::int32: return "int32";
    case DType::float16: return "float16";
    case DType::bfloat16: return "bfloat16";
  }
  return "unknown";
}

// The 0 is for values outside the listed types; variable() refuses data types above its bound
// before it asks for a size.
std::size_t dtype_size(DType type) {
  switch (type) {
    case DType::int8: return 1;
    case DType::int16:
    case DType::float16:
    case DType::bfloat16: return 2;
    case DType::float32:
    case DType::int32: return 4;
  }
  return 0;
}

// Multiplies without an overflow check, relying on variable() having checked the same product in
// 64 bits. An empty shape gives 1.
std::size_t Variable::element_count() const {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// Finds aliases as well as variables. The pointer refers to an entry inside this model, so it must
// not outlive it; null means there is no such name.
const Variable* ModelFile::find(std::string_view name) const {
  auto it = variables.find(name);
  return it == variables.end() ? nullptr : &it->second;
}

// The file is closed on return, whether or not the parse succeeded; the model holds its tensors in
// its own buffers.
Result<ModelFile> read_model_file(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return fail(source.error());
  return Parser(**source).parse();
}

Result<ModelFile> parse_model_bytes(std::span<const std::byte> bytes) {
  MemorySource source(bytes);
  return Parser(source).parse();
}

}  // namespace kivo::nllb
