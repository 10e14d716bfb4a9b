// Fontconfig keeps its font cache for as long as the never-destroyed
// QApplication of the tests lives; that cache is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
