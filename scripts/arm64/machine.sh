# Sourced by boot.sh and make-dtb.sh: the emulated machine. A device tree made from the machine's
# own tree fits only the machine it was dumped from (memory size, interrupt controller, CPUs).
machine=virt,gic-version=3
machine_cpu=cortex-a57
machine_memory=512M
