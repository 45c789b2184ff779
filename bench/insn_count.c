/* SPDX-License-Identifier: ISC */
/* A qemu-user TCG plugin that counts the guest's instructions between marker
 * system calls: every executed guest instruction adds one to a counter
 * (an inline add, exact for each instruction, whatever ends its block), and
 * each second marker call writes the count since the first to the output
 * file, one line per marked stretch, "instructions N". The count includes
 * the closing marker's own instructions up to its system call, and the
 * code from the opening marker's return: an empty stretch shows what that
 * costs. A stretch left open at exit is reported as such.
 * Arguments: marker=NUMBER, the guest's number of the marker call, and
 * out=FILE, where the lines go. Linux-user mode, one guest thread. */
#include <qemu-plugin.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

/* The plugin's state: qemu's callbacks take no argument of the plugin's. */
static struct {
    uint64_t executed;
    uint64_t start;
    int64_t marker;
    int open;
    FILE *out;
} counter = {.marker = -1};

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i)
        qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, i), QEMU_PLUGIN_INLINE_ADD_U64,
                                                   &counter.executed, 1);
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t number, uint64_t a1, uint64_t a2,
                       uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    (void)id, (void)vcpu, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (number != counter.marker)
        return;
    if (counter.open)
        fprintf(counter.out, "instructions %" PRIu64 "\n", counter.executed - counter.start);
    else
        counter.start = counter.executed;
    counter.open = !counter.open;
}

static void report_unclosed(qemu_plugin_id_t id, void *data)
{
    (void)id, (void)data;
    if (counter.open)
        fprintf(counter.out, "unclosed\n");
    fclose(counter.out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    const char *out = NULL;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "marker=", 7) == 0)
            counter.marker = strtoll(argv[i] + 7, NULL, 10);
        else if (strncmp(argv[i], "out=", 4) == 0)
            out = argv[i] + 4;
    }
    if (info->system_emulation || counter.marker < 0 || out == NULL) {
        fprintf(stderr, "insn_count: linux-user only, with marker=NUMBER and out=FILE\n");
        return 1;
    }
    counter.out = fopen(out, "w");
    if (counter.out == NULL) {
        perror(out);
        return 1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_atexit_cb(id, report_unclosed, NULL);
    return 0;
}
