// Whether the token service and the PC/SC daemon run, and their start script.
#pragma once

/**
 * @brief Counts, with "ps -ef|grep -c 'NAME'", the process lines that carry
 *        @p name; the shell and the grep carry it too, so 3 or more means
 *        the process runs.
 *
 * The command and each line of its answer are printed to standard output.
 * Only names of letters, digits, "_", "." and "-" are looked for: nothing
 * else may reach the shell.
 *
 * @retval 0   running
 * @retval 105 not running (the count printed is below 3)
 * @retval 146 the check could not run: a refused name, no pipe, or no answer
 */
int detect_process(const char* name);

namespace bankapi {

/**
 * @brief Checks the token service "KQTokenServer_kmpv", then the PC/SC
 *        daemon "kqpcscd_kmpv"; with @p start, one that does not run makes
 *        it run @p root + "/files/pcsc/kqtokenserver.sh" and wait for the
 *        script (not for what it starts).
 * @retval 0 both run, or the start script was run (whatever it did)
 * @retval the first non-zero detect_process result, without @p start
 */
int CheckServiceRunningUnder(const char* root, bool start);

} // namespace bankapi

/// CheckServiceRunningUnder for the product's install root.
int CheckServiceRunning(bool start);
