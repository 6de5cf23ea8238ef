// What Windows says of its CPUs: the cores,
// caches and packages of GetLogicalProcessorInformationEx, and the
// processor's name in the registry.  A 32-bit process sees the CPUs of its
// processor group only, up to 32.
#include "topology.h"

#include "affinity.h"

#include <windows.h>

namespace {

// The CPUs of processor group 0 in `mask`, the only group a 32-bit
// process sees.
CpuSet
cpus_of(const GROUP_AFFINITY &mask)
{
	CpuSet cpus;
	if (mask.Group != 0)
		return cpus;
	for (int c = 0; c < 8 * static_cast<int>(sizeof mask.Mask); c++)
		if (((mask.Mask >> c) & 1) != 0)
			cpus.insert(c);
	return cpus;
}

}  // namespace

// Each relation the system lists, in the one pass its records allow.
// NOLINTBEGIN(readability-function-cognitive-complexity)
Topology
read_topology()
{
	Topology t;
	t.usable = usable_cpus();
	DWORD size = 0;
	GetLogicalProcessorInformationEx(RelationAll, nullptr, &size);
	std::vector<char> buf(size);
	if (size == 0 ||
	    GetLogicalProcessorInformationEx(RelationAll,
		reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(
		    buf.data()),
		&size) == 0)
		return t;
	for (DWORD off = 0; off < size;) {
		const auto *e = reinterpret_cast<
		    const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX *>(
		    buf.data() + off);
		off += e->Size;
		CpuSet cpus;
		switch (e->Relationship) {
		case RelationProcessorCore:
		case RelationProcessorPackage:
			for (WORD g = 0; g < e->Processor.GroupCount; g++)
				for (int c : cpus_of(e->Processor.GroupMask[g]))
					cpus.insert(c);
			if (cpus.empty())
				break;
			(e->Relationship == RelationProcessorCore ? t.cores
								  : t.packages)
			    .push_back(cpus);
			break;
		case RelationCache:
			if (e->Cache.Type == CacheInstruction)
				break;
			cpus = cpus_of(e->Cache.GroupMask);
			if (cpus.empty())
				break;
			if (e->Cache.Level == 2)
				t.l2.push_back(cpus);
			else if (e->Cache.Level == 3)
				t.l3.push_back(cpus);
			break;
		default:
			break;
		}
	}
	return t;
}
// NOLINTEND(readability-function-cognitive-complexity)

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
