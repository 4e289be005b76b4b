// What the CPU array runtime needs of the processor, and whether this processor has it.
//
// The runtime's kernels are built for an x86-64 baseline of AVX2, FMA and F16C; on AArch64 the
// NEON baseline is always present. The processor's features and name come from /proc/cpuinfo,
// or from the file ZO_HOST_CPUINFO names (tests describe a processor that lacks a feature with
// it). The doctor's host check and the native backend's host gate both ask this, so the two
// always agree on a host.
//
//   if (auto cpu = probe_cpu_runtime_support(); cpu && !cpu->ready())
//     refuse("this processor lacks " + feature_list(cpu->missing));
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zo::base {

struct CpuRuntimeSupport {
  std::vector<std::string> required;  // feature names in upper case, e.g. "AVX2"
  std::vector<std::string> missing;   // the required ones this processor lacks, in that order

  bool ready() const { return missing.empty(); }
};

// The feature words of the first "flags" line of a /proc/cpuinfo text ("fpu vme ... avx2").
std::set<std::string> parse_cpuinfo_flags(std::string_view cpuinfo);
// The trimmed value of the first "model name" line ("AMD EPYC 7763 64-Core Processor"); none
// when there is none or it is blank.
std::optional<std::string> parse_cpuinfo_model_name(std::string_view cpuinfo);

// The requirement for `arch` ("x86_64", "aarch64") against the processor's lower-case feature
// words.
CpuRuntimeSupport cpu_runtime_support_for(std::string_view arch, const std::set<std::string>& flags);

// "AVX2", "AVX2 and FMA", "AVX2, FMA and F16C".
std::string feature_list(const std::vector<std::string>& names);

// The processor description (ZO_HOST_CPUINFO, else /proc/cpuinfo); none when unreadable.
std::optional<std::string> read_cpuinfo();

// This processor's support; none on macOS, where the Metal runtime serves instead. An
// unreadable description counts as a processor without the features.
std::optional<CpuRuntimeSupport> probe_cpu_runtime_support();

}  // namespace zo::base
