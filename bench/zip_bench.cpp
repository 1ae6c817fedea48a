// Zips and unzips a generated data set through CZipper and CUnzipper and,
// in the same run, deflates and inflates the same bytes with zlib directly
// (16 KiB buffers, as zlib's own example program does), so that the cost of
// the wrapper (minizip, 2048-byte chunks, the extraction checks) shows as a
// ratio. Prints throughput in MB/s of uncompressed data and the peak
// resident memory of each phase, which must stay flat whatever the size.
//
// Usage: zip_bench [--size-mb N] [--small-files N] [--folder DIR]
//   --size-mb      size of the large file in MiB (default 256)
//   --small-files  number of small files (default 300)
//   --folder       where to put the data set (default $TMPDIR or /tmp);
//                  everything made there is removed at the end
// Exit code 0 on success, 1 when a step failed, 2 for a bad command line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "util/files.h"
#include "util/text.h"
#include "zip/unzipper.h"
#include "zip/zipper.h"

namespace {

using namespace portavo::bench;

struct DataSet {
  std::string root;                // with trailing "/"
  std::vector<std::string> files;  // relative paths
  std::uint64_t bytes = 0;
};

// Text that deflates well but not trivially, like configuration files.
const char* const kConfigWords[] = {"<Entry ", "name=\"",    "Replicator", "\" port=\"", "389",
                                    "\"/>\n",  "directory ", "server ",    "value "};

struct Phase {
  const char* name;
  double seconds = 0;
  double peakMb = 0;
};

bool ZlibStream(const std::string& from, const std::string& to, bool compress) {
  constexpr std::size_t kChunk = 16384;
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  z_stream stream{};
  const int init = compress ? ::deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS,
                                             8, Z_DEFAULT_STRATEGY)
                            : ::inflateInit2(&stream, -MAX_WBITS);
  ok = ok && init == Z_OK;
  std::array<unsigned char, kChunk> input{};
  std::array<unsigned char, kChunk> output{};
  int result = Z_OK;
  while (ok && result != Z_STREAM_END) {
    stream.avail_in = static_cast<uInt>(std::fread(input.data(), 1, kChunk, in));
    stream.next_in = input.data();
    const int flush = compress && std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.avail_out = kChunk;
      stream.next_out = output.data();
      result = compress ? ::deflate(&stream, flush) : ::inflate(&stream, Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR || result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
        ok = false;
        break;
      }
      std::fwrite(output.data(), 1, kChunk - stream.avail_out, out);
    } while (stream.avail_out == 0);
    if (!compress && stream.avail_in == 0 && std::feof(in) && result != Z_STREAM_END) {
      ok = false;
    }
    if (compress && flush == Z_FINISH) {
      break;
    }
  }
  if (init == Z_OK) {
    compress ? ::deflateEnd(&stream) : ::inflateEnd(&stream);
  }
  if (in != nullptr) {
    std::fclose(in);
  }
  if (out != nullptr) {
    ok = std::fclose(out) == 0 && ok;
  }
  return ok;
}

template <typename Step>
bool Run(Phase& phase, Step step) {
  ResetPeak();
  const auto start = Steady::now();
  const bool ok = step();
  phase.seconds = Seconds(start);
  phase.peakMb = PeakRssMb();
  if (!ok) {
    std::fprintf(stderr, "zip_bench: %s failed\n", phase.name);
  }
  return ok;
}

std::uint64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMb = 256;
  int smallFiles = 300;
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp != nullptr ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: zip_bench [--size-mb N] [--small-files N] [--folder DIR]\n");
      return 2;
    }
    if (arg == "--size-mb") {
      sizeMb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--small-files") {
      smallFiles = std::atoi(argv[++i]);
    } else if (arg == "--folder") {
      parent = argv[++i];
    } else {
      std::fprintf(stderr, "usage: zip_bench [--size-mb N] [--small-files N] [--folder DIR]\n");
      return 2;
    }
  }

  std::string base = parent + "/zip-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("zip_bench: mkdtemp");
    return 1;
  }
  DataSet data;
  data.root = base + "/install/";
  ::mkdir(data.root.c_str(), 0700);
  ::mkdir((data.root + "config").c_str(), 0700);
  ::mkdir((data.root + "databases").c_str(), 0700);
  data.files.push_back("databases/big.db");
  bool ok = WriteGeneratedFile(data.root + data.files.back(), sizeMb << 20, true, kConfigWords);
  for (int i = 0; ok && i < smallFiles; ++i) {
    data.files.push_back("config/file" + std::to_string(i) + ".xml");
    ok = WriteGeneratedFile(data.root + data.files.back(), 1024 + NextRandom() % 15360, false,
                              kConfigWords);
  }
  for (const std::string& file : data.files) {
    data.bytes += FileSize(data.root + file);
  }

  const std::string archive = base + "/bench.zip";
  const std::string zlibFolder = base + "/zlib/";
  ::mkdir(zlibFolder.c_str(), 0700);
  Phase zip{"CZipper"}, unzip{"CUnzipper"}, deflate{"zlib deflate"}, inflate{"zlib inflate"};
  ok = ok && Run(zip, [&] {
         portavo::CZipper zipper(portavo::Utf8ToWideLenient(archive),
                                 portavo::Utf8ToWideLenient(data.root));
         for (const std::string& file : data.files) {
           const std::wstring wide = portavo::Utf8ToWideLenient(file);
           if (!zipper.AddFileUnder(wide, wide.substr(0, wide.find(L'/')))) {
             return false;
           }
         }
         return zipper.Close();
       });
  ok = ok && Run(unzip, [&] {
         portavo::CUnzipper unzipper(portavo::Utf8ToWideLenient(archive));
         return unzipper.ExtractAll(portavo::Utf8ToWideLenient(base + "/out"));
       });
  ok = ok && Run(deflate, [&] {
         for (std::size_t i = 0; i < data.files.size(); ++i) {
           if (!ZlibStream(data.root + data.files[i], zlibFolder + std::to_string(i), true)) {
             return false;
           }
         }
         return true;
       });
  ok = ok && Run(inflate, [&] {
         for (std::size_t i = 0; i < data.files.size(); ++i) {
           if (!ZlibStream(zlibFolder + std::to_string(i), zlibFolder + std::to_string(i) + ".out",
                           false)) {
             return false;
           }
         }
         return true;
       });
  if (ok && FileSize(base + "/out/" + data.files[0]) != FileSize(data.root + data.files[0])) {
    std::fprintf(stderr, "zip_bench: the extracted large file differs in size\n");
    ok = false;
  }

  if (ok) {
    const double mb = static_cast<double>(data.bytes) / 1e6;
    std::printf("data set: one file of %llu MiB (mixed) and %d small files, %.1f MB in all\n",
                static_cast<unsigned long long>(sizeMb), smallFiles, mb);
    std::printf("archive: %.1f MB\n\n", static_cast<double>(FileSize(archive)) / 1e6);
    std::printf("%-14s %10s %10s %14s\n", "step", "seconds", "MB/s", "peak RSS MiB");
    for (const Phase* phase : {&zip, &deflate, &unzip, &inflate}) {
      std::printf("%-14s %10.2f %10.1f %14.1f\n", phase->name, phase->seconds, mb / phase->seconds,
                  phase->peakMb);
    }
    std::printf("\nthroughput ratio CZipper / zlib deflate:   %.2f\n",
                deflate.seconds / zip.seconds);
    std::printf("throughput ratio CUnzipper / zlib inflate: %.2f\n",
                inflate.seconds / unzip.seconds);
  }
  portavo::DeleteFolderTree(portavo::Utf8ToWideLenient(base));
  return ok ? 0 : 1;
}
