// Wildcard patterns on the command line are expanded into matching file names
// before main sees them, as the Windows console user expects; the mingw-w64
// start-up code does it when this variable is set.
int _dowildcard = -1;
