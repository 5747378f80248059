// The shared module is the core library linked whole; its entry points are
// defined in exports.cpp and kept visible by exports.map.
