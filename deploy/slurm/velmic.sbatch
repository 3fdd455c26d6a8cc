#!/usr/bin/env bash
# One velmic load test run as the tasks of a Slurm job: each task is an
# instance of the run (velmic reads $SLURM_NTASKS as --instances,
# $SLURM_PROCID as --instance and $SLURM_JOB_ID as the run id), and all of
# them start their requests at one time a margin after srun is called.
#
#   sbatch --ntasks=N [--nodes=M] deploy/slurm/velmic.sbatch LOAD_OPTION... ARCHIVE.har
#
# for instance
#
#   sbatch --ntasks=16 --nodes=8 deploy/slurm/velmic.sbatch \
#     -w 800 -d 5m -u http://influx.example.localhost:8086/velmic site.har
#
# -w is the run's total, split over the tasks.  VELMIC (default: velmic on
# PATH) names the binary; VELMIC_START_MARGIN (default 10) the seconds
# between now and the start, for srun to reach every node (the job already
# holds them).  The run id and the start time are printed first, for
# `velmic report --run ID` after the job.
#SBATCH --job-name=velmic
#SBATCH --ntasks=4
#SBATCH --cpus-per-task=2
#SBATCH --time=01:00:00
#SBATCH --output=velmic-%j.out
set -euo pipefail
margin=${VELMIC_START_MARGIN:-10}
start_at=$(date -u -d "@$(( $(date +%s) + margin ))" +%Y-%m-%dT%H:%M:%SZ)
echo "run_id=$SLURM_JOB_ID instances=$SLURM_NTASKS start_at=$start_at"
# One task per instance, each on the CPUs the job gave it; a task that
# fails (one that came up too late exits 1) leaves the others running.
exec srun --ntasks="$SLURM_NTASKS" --cpus-per-task="${SLURM_CPUS_PER_TASK:-1}" \
  --kill-on-bad-exit=0 "${VELMIC:-velmic}" load --start-at "$start_at" "$@"
