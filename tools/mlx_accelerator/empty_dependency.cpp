// The MLX runtime dependency of the version-4 accelerator folder. The stand-in MLX runtime
// needs nothing from it; it is an empty shared object, loaded and verified like the real one.
