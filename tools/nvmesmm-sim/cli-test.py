#!/usr/bin/env python3
"""nvmesmm-sim as a development tool: every refused argument says what was
wrong and what is allowed (exit 2); --trace prints every command the model
saw, --fault injects the model's faults and expects what they cause, the
report says what the driver did about them, --json writes the same run for
scripts (UTF-8, numbers as numbers), --image reads a disk through without
copying it; the exit status is 1 exactly when something ended differently
from what was expected.

usage: cli-test.py NVMESMM-SIM"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SIM = None
TICKS_PER_SECOND = 3579545


def ticks(microseconds):
    return microseconds * TICKS_PER_SECOND // 1000000


def run(*args):
    result = subprocess.run([SIM] + list(args), capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


class Tool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def json_run(self, *args):
        """Runs with --json FILE; answers (exit status, text report, JSON document)."""
        code, out, err = run(*(list(args) + ["--json", self.path("report.json")]))
        self.assertEqual(err, "")
        with open(self.path("report.json")) as f:
            return code, out, json.load(f)


class RefusedArguments(Tool):
    def test_each_refusal_names_the_fault_and_what_is_allowed(self):
        with open(self.path("1000.img"), "wb") as f:
            f.write(bytes(1000))
        with open(self.path("disk.img"), "wb") as f:
            f.write(bytes(512 * 15))
        cases = [
            (["--format", "foo"],
             "--format: 'foo' is not a namespace format; allowed: plain, extended, separate, pi, pi-extended"),
            (["--image", self.path("missing.img")], "missing.img: cannot read it: No such file or directory"),
            (["--image", self.path("1000.img")],
             "1000 bytes is not a whole number of 512-byte blocks; allowed: a multiple of --block-size (512)"),
            (["--image", self.path("disk.img"), "--block-size", "4096"],
             "7680 bytes is not a whole number of 4096-byte blocks"),
            (["--block-size", "1000"], "--block-size: '1000' is not allowed; allowed: 512 or 4096"),
            (["--mdts", "11"], "--mdts: '11' is not allowed; allowed: 0 to 10"),
            (["--metadata", "16"], "--metadata applies only to the metadata formats"),
            (["--format", "extended", "--metadata", "12"], "allowed: 8 to 128, a multiple of 8"),
            (["--write-through"], "--write-through applies only with --image"),
            (["--image", self.path("disk.img"), "--blocks", "10"], "with --image the image's size decides"),
            (["--read", "5"], "--read: '5' is not a request; write LBA:COUNT"),
            (["--write", "5:70000"], "allowed: 0 to 65535"),
            (["--read", "1:1:expect=maybe"], "'maybe' is not an INT13 result; allowed: done, read-failed"),
            (["--fault", "bogus@1"], "'bogus' is not a fault kind; allowed: dropped, delayed, wrong-cid"),
            (["--fault", "dropped"], "names no command: write KIND@N"),
            (["--fault", "dropped@io:0"], "'0' is not a command number; allowed: 1 to 1000000"),
            (["--fault", "dropped@disk:1"], "'disk' is not a queue; allowed: io"),
            (["--fault", "dropped=3@1"], "'dropped' takes no value"),
            (["--fault", "error=0/0@1"], "allowed: SCT/SC"),
            (["--no-legacy", "--fault", "dropped@1"], "with --no-legacy no I/O command is sent"),
            (["--latency", "soon"], "--latency: 'soon' is not allowed; allowed: 250ms, 1500us"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2, err)
                self.assertIn(said, err)
                self.assertTrue(err.startswith("nvmesmm-sim: "), err)
                self.assertEqual(out, "")


class TraceFaultsJson(Tool):
    def test_a_dropped_completion_that_was_expected_to_fail_the_request(self):
        code, out, doc = self.json_run("--trace", "--read", "0:8", "--read", "64:8:unaligned:expect=read-failed",
                                       "--fault", "dropped@2")
        self.assertEqual(code, 0, out)
        self.assertEqual(doc["exit_status"], 0)
        self.assertEqual([(r["result"], r["expected"], r["as_expected"]) for r in doc["requests"]],
                         [("done", "done", True), ("read-failed", "read-failed", True)])
        io = [c for c in doc["commands"] if c["queue"] == 1]
        self.assertEqual([c["index_on_queue"] for c in io], [1, 2])
        self.assertEqual((io[0]["slba"], io[0]["nlb"], io[0]["posted"], io[0]["status"]), (0, 7, True, 0))
        self.assertEqual((io[1]["slba"], io[1]["nlb"], io[1]["posted"], io[1]["fault"]), (64, 0, False, "dropped@2"))
        self.assertEqual(doc["faults"][0]["kind"], "dropped")
        self.assertEqual(doc["unreached_faults"], [])
        # The trace: one line per command the model saw, hand-off included.
        lines = [line.strip() for line in out.splitlines() if line.strip().startswith("nvme sq")]
        self.assertEqual(len(lines), len(doc["commands"]))
        self.assertGreater(len([c for c in doc["commands"] if c["step"] == "hand-off"]), 3)
        self.assertRegex(lines[-2], r"^nvme sq1 cid 0x%04X Read +nsid 1 slba 0 nlb 7 \(8 blocks\) prp1 0x[0-9A-F]+ "
                                    r"prp2 0x0 mptr 0x0 -> 0x0000 success, 0 ticks$" % io[0]["cid"])
        self.assertRegex(lines[-1], r"^nvme sq1 cid 0x%04X Read +nsid 1 slba 64 nlb 0 \(1 block\) .*-> no completion "
                                    r"posted  \[fault dropped@2\]$" % io[1]["cid"])

    def test_an_explicit_expectation_wins_over_the_faults(self):
        code, out, err = run("--fault", "error@1", "--read", "0:8:expect=done", "--json", "-")
        self.assertEqual(code, 1)
        doc = json.loads(out)  # the JSON takes standard output, the text report standard error
        self.assertEqual(doc["exit_status"], 1)
        self.assertEqual((doc["requests"][0]["result"], doc["requests"][0]["expected"],
                          doc["requests"][0]["as_expected"]), ("read-failed", "done", False))
        read = [c for c in doc["commands"] if c["queue"] == 1][0]
        self.assertEqual((read["status_text"], read["fault"]), ("internal error", "error@1"))
        self.assertIn("0x04 read failed", err)
        self.assertIn("NO, expected done", err)
        self.assertIn("Result: PROBLEMS", err)

    def test_latency_and_a_delay_within_the_time_out(self):
        code, out, doc = self.json_run("--trace", "--latency", "50us", "--fault", "delayed=2ms@1", "--read", "0:8",
                                       "--read", "8:8")
        self.assertEqual(code, 0, out)
        io = [c for c in doc["commands"] if c["queue"] == 1]
        self.assertEqual([c["latency_ticks"] for c in io], [ticks(2000) + ticks(50), ticks(50)])
        self.assertIn(", %d ticks  [fault delayed=2ms@1]" % (ticks(2000) + ticks(50)), out)
        self.assertTrue(all(r["as_expected"] for r in doc["requests"]))

    def test_admin_faults_and_faults_never_reached(self):
        code, out, doc = self.json_run("--fault", "error=1/0x02@admin:1", "--read", "0:1")
        self.assertEqual(code, 0, out)
        self.assertEqual((doc["identify"]["status"], doc["identify"]["expected"], doc["identify"]["data"],
                          doc["identify"]["as_expected"]),
                         ("Device Error (0x8000000000000007)",) * 2 + ("not compared", True))
        self.assertEqual(doc["requests"][0]["result"], "done")
        identify = [c for c in doc["commands"] if c["step"] == "identify"]
        self.assertEqual((len(identify), identify[0]["status_text"]), (1, "invalid queue size"))

        code, out, doc = self.json_run("--fault", "dropped@5", "--read", "0:1")
        self.assertEqual(code, 1)
        self.assertEqual(len(doc["unreached_faults"]), 1)
        self.assertIn("fault dropped@5 was never reached: 1 command on the I/O queue", out)

    def test_the_default_run_as_json(self):
        code, out, doc = self.json_run()
        self.assertEqual(code, 0)
        self.assertEqual((doc["result"], doc["start_up"], doc["hand_off"]["records"]), ("as expected", "Success", 2))
        self.assertEqual((doc["hand_off"]["namespaces"][0]["blocks"], doc["hand_off"]["namespaces"][0]["block_size"]),
                         (2048, 512))
        self.assertEqual((doc["identify"]["status"], doc["identify"]["data"]), ("Success", "matched"))
        self.assertEqual([r["expected"] for r in doc["requests"]], ["done"] * 5 + ["read-failed"])
        self.assertTrue(all(r["as_expected"] for r in doc["requests"]))
        self.assertEqual((doc["violations"], doc["platform_problems"]), ([], []))
        self.assertTrue(re.search(r"GUID 3F6A9C12", " ".join(doc["cmos_history"])))


class FaultExpectations(Tool):
    """A fault brings the outcome it causes as the expectation: the request
    whose command it takes, and what the controller is left in for the
    later ones. The outcomes below are the driver's contract, written here
    independently of the tool: a dropped, misaddressed or stale completion is
    waited out for the driver's time-out, the request fails and the controller is marked failed
    (later requests are refused without a command); an error status fails
    its request alone; a fatal status after posting fails the next command."""

    FAILED = ["read-failed", "read-failed", "write-failed", "write-failed", "read-failed", "read-failed"]
    SERVED = ["done", "done", "done", "done", "done", "read-failed"]  # the last runs past the end

    def command_timeout_ms(self):
        """The driver's command time-out, as the report gives it: the delays
        below are set against it."""
        code, out, doc = self.json_run()
        self.assertEqual(code, 0, out)
        return doc["command_timeout_ms"]

    def test_the_default_requests_under_each_fault(self):
        failed_after_1 = self.FAILED
        timeout = self.command_timeout_ms()
        late, in_time = "delayed=%dms@1" % (timeout * 3 // 2), "delayed=%dms@1" % (timeout // 2)
        cases = [
            # fault, results of the six default requests, the requests refused without a command,
            # the step that took the fault, QueueRecoveryState after it
            ("dropped@1", failed_after_1, [2, 3, 4, 5], "request 1", 1),
            ("wrong-cid@1", failed_after_1, [2, 3, 4, 5], "request 1", 1),
            ("stale-phase@1", failed_after_1, [2, 3, 4, 5], "request 1", 1),
            (late, failed_after_1, [2, 3, 4, 5], "request 1", 1),
            ("fatal@3", ["done", "read-failed"] + self.FAILED[2:], [3, 4, 5], "request 2", 1),
            (in_time, self.SERVED, [], "request 1", 0),
            ("status-high-bits@1", self.SERVED, [], "request 1", 0),
            ("error@2", ["done", "read-failed"] + self.SERVED[2:], [], "request 2", 0),
            ("dropped@admin:1", self.FAILED, [1, 2, 3, 4, 5], "identify", 1),
        ]
        for fault, results, refused, step, recovery in cases:
            with self.subTest(fault=fault):
                code, out, doc = self.json_run("--fault", fault)
                self.assertEqual(code, 0, out)
                self.assertEqual([r["result"] for r in doc["requests"]], results)
                self.assertTrue(all(r["as_expected"] for r in doc["requests"]), out)
                self.assertEqual([r["index"] for r in doc["requests"] if r.get("expected_nvme_commands") == 0],
                                 refused)
                self.assertTrue(all(doc["requests"][i - 1]["nvme_commands"] == 0 for i in refused))
                self.assertTrue(doc["identify"]["as_expected"])
                driver = doc["faults"][0]["driver"]
                self.assertEqual((driver["step"], driver["queue_recovery_state_after"]), (step, recovery))
                # The text says what the driver did about it.
                section = out[out.index("Faults and what the driver did"):]
                self.assertIn("QueueRecoveryState %d afterwards" % recovery, section)
                if refused and step != "identify":
                    self.assertIn("%d later steps were refused, the failed controller left untouched" % len(refused),
                                  section)

    def test_a_time_out_reports_the_wait_and_no_data(self):
        code, out, doc = self.json_run("--fault", "dropped@admin:1", "--read", "0:1")
        self.assertEqual(code, 0, out)
        self.assertEqual((doc["identify"]["status"], doc["identify"]["data"]),
                         ("Time out (0x8000000000000012)", "not compared"))
        line = [l for l in out.splitlines() if "Identify controller through ExecuteNvmeCommand" in l][0]
        self.assertNotIn("matched", line)
        timeout = doc["command_timeout_ms"]
        waited = doc["faults"][0]["driver"]["elapsed_ticks"]
        self.assertGreaterEqual(waited, ticks(timeout * 1000))  # the time-out, waited out in PM-timer time
        self.assertLess(waited, ticks(2 * timeout * 1000))
        took = re.search(r"the driver answered Time out \(0x8000000000000012\) after (\d+\.\d) ms", out)
        self.assertIsNotNone(took, out)
        self.assertTrue(timeout <= float(took.group(1)) < 2 * timeout, took.group(0))

    def test_the_text_marks_what_the_json_marks(self):
        code, out, doc = self.json_run("--fault", "dropped@2", "--read", "0:1", "--read", "8:1:expect=done",
                                       "--read", "16:1", "--read", "24:1:expect=read-failed")
        self.assertEqual(code, 1)
        rows = [l for l in out.splitlines() if re.match(r"^ +\d+ (read|write) +LBA ", l)]
        self.assertEqual([r["as_expected"] for r in doc["requests"]], [True, False, True, True])
        self.assertEqual([row.rstrip().endswith(" yes") for row in rows], [r["as_expected"] for r in doc["requests"]])
        self.assertIn("NO, expected done", rows[1])
        identify = out[out.index("Identify controller through ExecuteNvmeCommand"):].splitlines()[1]
        self.assertEqual((identify.strip().startswith("expected: yes"), doc["identify"]["as_expected"]), (True, True))


class JsonDocument(Tool):
    def test_text_stays_utf8_numbers_stay_numbers_and_the_controller_is_an_object(self):
        image = self.path("disk-\u00e9.raw")
        with open(image, "wb") as f:
            f.write(bytes(512 * 300))
        code, out, err = run("--image", image, "--json", self.path("report.json"))
        self.assertEqual(code, 0, out + err)
        with open(self.path("report.json"), "rb") as f:
            raw = f.read()
        self.assertTrue("disk-\u00e9.raw".encode("utf-8") in raw, "the path is not written as UTF-8")
        doc = json.loads(raw.decode("utf-8"))
        self.assertEqual(doc["options"]["image"], image)
        controller = doc["hand_off"]["controller"]
        self.assertEqual((controller["model"], controller["mdts"], controller["nvme_version"]),
                         ("Simulated NVMe Controller", 5, {"major": 1, "minor": 4}))
        self.assertIsInstance(controller["bar"], int)
        self.assertEqual(controller["max_transfer_bytes"], 4096 << 5)
        self.assertEqual([r["status_code"] for r in doc["requests"]], [0] * 5 + [4])
        identify = [c for c in doc["commands"] if c["step"] == "identify"][0]
        self.assertEqual((identify["cdw10"], type(identify["prp1"])), (1, int))


class DiskImages(Tool):
    def test_a_large_image_is_read_through_not_copied(self):
        # 64 GiB, sparse: a copy would take minutes and as much disk space.
        image = self.path("large.raw")
        with open(image, "wb") as f:
            f.truncate(64 << 30)
        allocated = os.stat(image).st_blocks
        # No temporary directory to put a copy in: the run must not need one.
        nowhere = self.path("no-such-directory")
        result = subprocess.run([SIM, "--image", image, "--write", "1000:8", "--read", "1000:8",
                                 "--read", str((64 << 30) // 512 - 1) + ":1"],
                                capture_output=True, text=True, timeout=60, env=dict(os.environ, TMPDIR=nowhere))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("namespace 1: 134217728 blocks of 512 bytes (64 GiB)", result.stdout)
        self.assertIn("writes kept in memory, the image is not changed", result.stdout)
        self.assertFalse(os.path.exists(nowhere))
        self.assertEqual(os.stat(image).st_blocks, allocated)
        with open(image, "rb") as f:
            f.seek(1000 * 512)
            self.assertEqual(f.read(8 * 512), bytes(8 * 512))

if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main()
