void virelo_shim_placeholder(void) {}
