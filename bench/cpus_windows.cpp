// What Windows says of its CPUs: the process's affinity mask, the cores
// and packages of GetLogicalProcessorInformationEx, and the processor's
// name in the registry.  A 32-bit process sees the CPUs of its processor
// group only, up to 32.
#include "cpus.h"

#include <windows.h>

#include <map>

namespace {

// Each CPU's place, read once: the system's list does not change under a
// running benchmark.
const std::map<int, Place> &
places()
{
	static const std::map<int, Place> found = [] {
		std::map<int, Place> p;
		DWORD size = 0;
		GetLogicalProcessorInformationEx(RelationAll, nullptr, &size);
		std::vector<char> buf(size);
		auto *info =
		    reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(
			buf.data());
		if (size == 0 ||
		    !GetLogicalProcessorInformationEx(RelationAll, info, &size))
			return p;
		int cores = 0, packages = 0;
		for (DWORD off = 0; off < size;) {
			const auto *e = reinterpret_cast<
			    const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(
			    buf.data() + off);
			off += e->Size;
			const bool core =
			    e->Relationship == RelationProcessorCore;
			if (!core &&
			    e->Relationship != RelationProcessorPackage)
				continue;
			const int id = core ? cores++ : packages++;
			for (WORD g = 0; g < e->Processor.GroupCount; g++) {
				const GROUP_AFFINITY &a =
				    e->Processor.GroupMask[g];
				if (a.Group != 0)
					continue;
				for (int c = 0;
				     c < 8 * static_cast<int>(sizeof a.Mask);
				     c++)
					if ((a.Mask >> c) & 1)
						(core ? p[c].core
						      : p[c].package) = id;
			}
		}
		return p;
	}();
	return found;
}

}  // namespace

std::vector<int>
usable_cpus()
{
	DWORD_PTR mine = 0, system = 0;
	if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system))
		return {};
	std::vector<int> cpus;
	for (int c = 0; c < 8 * static_cast<int>(sizeof mine); c++)
		if ((mine >> c) & 1)
			cpus.push_back(c);
	return cpus;
}

Place
place_of(int cpu)
{
	const auto p = places().find(cpu);
	return p == places().end() ? Place{} : p->second;
}

std::string
pin_self(int cpu)
{
	if (cpu < 0 || cpu >= 8 * static_cast<int>(sizeof(DWORD_PTR)))
		return "no CPU " + std::to_string(cpu);
	if (SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) == 0)
		return "cannot pin a worker to CPU " + std::to_string(cpu) +
		    ": error " + std::to_string(GetLastError());
	return "";
}

std::string
cpu_model()
{
	char name[256] = "";
	DWORD size = sizeof name;
	if (RegGetValueA(HKEY_LOCAL_MACHINE,
		"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
		"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name,
		&size) != ERROR_SUCCESS)
		return "";
	std::string s(name);
	const size_t start = s.find_first_not_of(' ');
	return start == std::string::npos ? "" : s.substr(start);
}

// Wine says that it is Wine, and which, through an export of its ntdll.
std::string
system_name()
{
	using wine_version = const char *(__cdecl *)();
	const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	const auto version = ntdll == nullptr
	    ? nullptr
	    : reinterpret_cast<wine_version>(reinterpret_cast<void *>(
		  GetProcAddress(ntdll, "wine_get_version")));
	if (version != nullptr)
		return std::string("Windows (Wine ") + version() + ")";
	return "Windows";
}
