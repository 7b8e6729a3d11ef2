"""The configuration file tavrin.ini beside argument zero, which replaces
-corpid and -corpsecret when it exists."""

import os
import re
import unittest

import harness
from harness import SECRET, TOKEN_PATH, TavrinTestCase

FILE_ID = "wwfile01"
FILE_SECRET = "FiLeSeCrEt-77"


def setUpModule():
    harness.start_service()


def tearDownModule():
    harness.stop_service()


class ConfigTestCase(TavrinTestCase):
    def conf_dir(self, text, mode=0o600):
        """A directory holding tavrin.ini with TEXT (bytes or str)."""
        directory = os.path.join(self.tmp, "conf%d" % len(os.listdir(self.tmp)))
        os.mkdir(directory)
        path = os.path.join(directory, "tavrin.ini")
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        os.chmod(path, mode)
        return directory

    def send_from(self, directory, **settings):
        """Runs as if started as DIRECTORY/tavrin, with other credentials."""
        settings.setdefault("corpid", "optionid")
        settings.setdefault("corpsecret", SECRET)
        return self.send(
            run_options={"argv0": os.path.join(directory, "tavrin")},
            **settings)

    def token_query(self):
        (request,) = self.service.requests(TOKEN_PATH)
        return request.query


class FileValues(ConfigTestCase):
    FULL = "[tavrin]\ncorpid=%s\ncorpsecret=%s\n" % (FILE_ID, FILE_SECRET)

    def test_values_reach_the_token_request(self):
        FULL = self.FULL
        cases = [
            ("replaces the options", FULL,
             "corpid=%s&corpsecret=%s" % (FILE_ID, FILE_SECRET)),
            ("carriage returns", FULL.replace("\n", "\r\n"),
             "corpid=%s&corpsecret=%s" % (FILE_ID, FILE_SECRET)),
            ("value holding =", "[tavrin]\ncorpid=i\ncorpsecret= a=b\n",
             "corpid=i&corpsecret=a=b"),
            ("comments, spaces, other sections",
             "# creds\n[other]\ncorpid=x\n[ tavrin ]\n  corpid =\u3000i\u3000\n"
             "corpsecret\t= s ;kept\n", "corpid=i&corpsecret=s%20;kept"),
            ("first section of the name wins",
             "[tavrin]\ncorpid=first\ncorpsecret=s1\n[tavrin]\ncorpid=second\n",
             "corpid=first&corpsecret=s1"),
            ("no tavrin section", "[other]\ncorpid=x\ncorpsecret=y\n",
             "corpid=no%20value&corpsecret=no%20value"),
            ("header without keys is never found",
             "[tavrin]\n[other]\ncorpid=x\ncorpsecret=y\n",
             "corpid=no%20value&corpsecret=no%20value"),
        ]
        for label, text, query in cases:
            with self.subTest(label):
                self.service.reset()
                run = self.send_from(self.conf_dir(text))
                self.assertDelivered(run)
                self.assertEqual(self.token_query(), query)

    def test_missing_key_is_the_parameter_error(self):
        cases = [
            ("[tavrin]\ncorpid=%s\n" % FILE_ID, FILE_ID, ""),
            # The second section of the name does not fill the gap.
            ("[tavrin]\ncorpid=%s\n[tavrin]\ncorpsecret=x\n" % FILE_ID,
             FILE_ID, ""),
            ("[tavrin]\ncorpsecret=%s\n" % FILE_SECRET, "", harness.MASK),
        ]
        for text, corpid, secret in cases:
            with self.subTest(text=text):
                self.service.reset()
                run = self.send_from(self.conf_dir(text))
                self.assertReported(
                    run, re.escape("请求参数错误,corpid:%s,corpsecret:" % corpid)
                    + secret, True, FILE_SECRET)
                self.assertNothingReachedService(run.describe())

    def test_found_beside_a_bare_program_name_in_the_working_directory(self):
        directory = self.conf_dir(self.FULL)
        run = self.send(run_options={"argv0": "tavrin", "cwd": directory})
        self.assertDelivered(run)
        self.assertEqual(self.token_query(),
                         "corpid=%s&corpsecret=%s" % (FILE_ID, FILE_SECRET))

    def test_no_file_leaves_the_options(self):
        directory = os.path.join(self.tmp, "empty")
        os.mkdir(directory)
        run = self.send_from(directory, corpid="optionid")
        self.assertDelivered(run)
        self.assertEqual(self.token_query(),
                         "corpid=optionid&corpsecret=%s" % SECRET)

    def test_unreadable_file_gives_no_value(self):
        directory = os.path.join(self.tmp, "dir-as-file")
        os.makedirs(os.path.join(directory, "tavrin.ini"))
        run = self.send_from(directory)
        self.assertDelivered(run)
        self.assertEqual(self.token_query(),
                         "corpid=no%20value&corpsecret=no%20value")

    def test_file_secret_never_shown(self):
        # The answer never comes within the limit: the failure shows the
        # address, which holds the file's secret.
        self.service.script(TOKEN_PATH, {"hold": True})
        run = self.send_from(self.conf_dir(self.FULL))
        self.assertReported(
            run, re.escape("发送请求错误: %s" % harness.token_address(FILE_ID))
            + harness.MASK, True, FILE_SECRET)


class ParameterFailureCause(ConfigTestCase):
    """An empty corpid or corpsecret: the parameter failure's cause says
    where tavrin.ini was looked for and why it gave nothing (most often it
    is not where the program looks), or which value it left empty."""

    LOOKED_FOR = ("  cause: tavrin.ini was looked for in %s, the directory of "
                  "the program's path as started, and is not there")

    def check(self, run, *lines):
        self.assertEqual(run.status, 1, run.describe())
        self.assertEqual(run.lines, list(lines) + [harness.TOKEN_FAILURE],
                         run.describe())
        self.assertNothingReachedService(run.describe())

    def test_not_there(self):
        empty = os.path.join(self.tmp, "empty")
        os.mkdir(empty)
        # Started by path, and by a bare name in the working directory.
        for label, options in [
                ("path", {"argv0": os.path.join(empty, "tavrin")}),
                ("bare name", {"argv0": "tavrin", "cwd": empty})]:
            with self.subTest(label):
                self.service.reset()
                run = self.send(corpsecret="", run_options=options)
                self.check(run, "请求参数错误,corpid:%s,corpsecret:"
                           % harness.CORPID,
                           self.LOOKED_FOR % os.path.realpath(empty))

    def test_leaves_a_value_empty(self):
        directory = self.conf_dir("[tavrin]\ncorpid=%s\n" % FILE_ID)
        run = self.send_from(directory)
        self.check(run, "请求参数错误,corpid:%s,corpsecret:" % FILE_ID,
                   "  cause: the values come from %s/tavrin.ini, which leaves "
                   "corpsecret empty" % directory)

    def test_ignored(self):
        # A file others may change is ignored, as its own line says.
        directory = self.conf_dir(FileValues.FULL, 0o666)
        path = os.path.join(directory, "tavrin.ini")
        run = self.send_from(directory, corpsecret="")
        self.check(run, "tavrin: ignoring %s: it is writable by group or "
                   "others" % path,
                   "请求参数错误,corpid:optionid,corpsecret:",
                   "  cause: %s was not used, for the reason above" % path)


@unittest.skipUnless(os.geteuid() == 0, "needs root to give files away")
class PlantedFile(ConfigTestCase):
    """A file another user could have put there is refused, not used."""

    def test_refused_with_one_line_and_options_stand(self):
        cases = [
            ("another user's", 0o600, 65534, "it is owned by another user"),
            ("group-writable", 0o620, 0, "it is writable by group or others"),
            ("world-writable", 0o606, 0, "it is writable by group or others"),
        ]
        for label, mode, owner, why in cases:
            with self.subTest(label):
                self.service.reset()
                directory = self.conf_dir(FileValues.FULL, mode)
                path = os.path.join(directory, "tavrin.ini")
                os.chown(path, owner, owner)
                run = self.send_from(directory, corpid="optionid")
                self.assertEqual(run.status, 0, run.describe())
                self.assertEqual(run.stderr.count("\n"), 1, run.describe())
                self.assertIn("ignoring %s: %s" % (path, why), run.stderr)
                self.assertEqual(self.token_query(),
                                 "corpid=optionid&corpsecret=%s" % SECRET)
                self.assertNoSecrets(run, FILE_SECRET)

    def test_roots_file_is_trusted(self):
        # Root may own the file even when someone else runs the program; as
        # root here that is simply the running user's own file.
        run = self.send_from(self.conf_dir(FileValues.FULL, 0o644))
        self.assertDelivered(run)


@unittest.skipUnless(os.geteuid() == 0, "needs root to give links away")
class PlantedPlace(ConfigTestCase):
    """Nobody but the running user and root may be able to change what the
    file says: a link at its name must be theirs, and its directory must not
    let group or others replace it (unless it is sticky)."""

    PLANTED = "\n[tavrin]\ncorpid=plantedid\ncorpsecret=PlantedSecret\n"

    def shared_dir(self, mode):
        directory = os.path.join(self.tmp, "shared%d" % len(os.listdir(
            self.tmp)))
        os.mkdir(directory)
        os.chmod(directory, mode)
        return directory

    def assertRefused(self, run, path, why):
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.lines, ["tavrin: ignoring %s: %s" % (path, why)],
                         run.describe())
        self.assertEqual(self.token_query(),
                         "corpid=optionid&corpsecret=%s" % SECRET)

    def test_link_planted_in_a_shared_working_directory(self):
        # Started by name through PATH in a sticky shared directory, where
        # another user linked tavrin.ini to the run's own command line,
        # which the message text fills with a section of their choosing.
        directory = self.shared_dir(0o1777)
        link = os.path.join(directory, "tavrin.ini")
        os.symlink("/proc/self/cmdline", link)
        os.lchown(link, 65534, 65534)
        run = self.send(corpid="optionid", msg=self.PLANTED,
                        run_options={"argv0": "tavrin", "cwd": directory})
        self.assertRefused(run, "./tavrin.ini", "it is a symbolic link owned "
                           "by another user (uid 65534)")

    def test_directory_others_can_change(self):
        for mode in (0o777, 0o775, 0o757):
            with self.subTest(mode=oct(mode)):
                self.service.reset()
                directory = self.conf_dir(FileValues.FULL, 0o644)
                os.chmod(directory, mode)
                run = self.send_from(directory)
                self.assertRefused(
                    run, os.path.join(directory, "tavrin.ini"),
                    "its directory is writable by group or others and not "
                    "sticky")

    def test_own_link_and_own_file_in_a_sticky_directory_are_used(self):
        own_link = self.conf_dir("")
        target = os.path.join(self.conf_dir(FileValues.FULL), "tavrin.ini")
        os.unlink(os.path.join(own_link, "tavrin.ini"))
        os.symlink(target, os.path.join(own_link, "tavrin.ini"))
        sticky = self.shared_dir(0o1777)
        with open(os.path.join(sticky, "tavrin.ini"), "w") as f:
            f.write(FileValues.FULL)
        os.chmod(os.path.join(sticky, "tavrin.ini"), 0o600)
        for label, directory in (("own link", own_link),
                                 ("sticky directory", sticky)):
            with self.subTest(label):
                self.service.reset()
                run = self.send_from(directory)
                self.assertDelivered(run)
                self.assertEqual(self.token_query(), "corpid=%s&corpsecret=%s"
                                 % (FILE_ID, FILE_SECRET))


if __name__ == "__main__":
    unittest.main()
