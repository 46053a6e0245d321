/*
 * Every sanitizer report ends the process by abort(), so that a report in a
 * forked child shows as a death by signal and never as an exit status that
 * the program itself could have chosen.
 */
extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();

extern "C" const char *__asan_default_options()
{
	return "abort_on_error=1:detect_leaks=1";
}

extern "C" const char *__ubsan_default_options()
{
	return "abort_on_error=1:halt_on_error=1:print_stacktrace=1";
}
