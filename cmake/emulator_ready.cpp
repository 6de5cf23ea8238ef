// Run once under a cross build's emulator as its build starts (see
// count_gtests in CMakeLists.txt).
int
main()
{
	return 0;
}
